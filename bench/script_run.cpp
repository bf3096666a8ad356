// Scripts through warm host processes: one run_script (fresh global, prelude, a three-line
// script; goal: median under 2 ms), one run of a 40-line script the host has not seen before
// (instrumented and compiled in the run), one send's four phases with small scripts and a 2 KB
// response (goal: median under 8 ms), and the host process's resident memory after 10,000 runs
// (goal: under 100 MB).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "script/script_hosts.hpp"
#include "script/script_phases.hpp"
#include "script/script_run.hpp"
#include "vars/memory_secret_store.hpp"

using namespace kv;

namespace {

struct Figures {
    double median_ms;
    double p99_ms;
};

template <class F>
Figures measure(int runs, F&& f) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Resident size of a process in MB, from /proc/<pid>/status.
double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

}  // namespace

int main() {
    const script::ScriptVariables variables{{{"token", "t"}}, {{"base", "http://h.test"}}, {}, {}};
    const script::ScriptRequest request{"{{base}}/items", "GET", {{"Accept", "application/json"}}, std::nullopt, "auto"};
    const script::ScriptInput input{script::ScriptKind::pre, "bench", &variables, &request, nullptr};
    const std::string three_lines =
        "pm.environment.set('stamp', 'x');\nreq.setHeader('X-Trace', pm.variables.get('token'));\nconsole.log('ready');";
    int failures = 0;
    auto one_run = [&] {
        if (!script::run_script("request pre-request", three_lines, input)) ++failures;
    };
    for (int i = 0; i < 50; ++i) one_run();  // start the host and warm it
    Figures run = measure(2000, one_run);
    std::printf("run_script (fresh global, prelude, 3 lines): median %.3f ms, p99 %.3f ms over 2000 runs (goal: median < 2 ms)\n",
                run.median_ms, run.p99_ms);

    // A test script as people write them, made new for each run by its first line.
    const std::string forty_lines = R"(const body = {items: [{id: 1, name: 'a', tags: ['x']}, {id: 2, name: 'b', tags: []}], total: 2};
const byId = new Map(body.items.map(item => [item.id, item]));
pm.test('status is 200', function () {
  if (pm.request.method !== 'GET') throw new Error('method');
});
pm.test('every item has a name', () => {
  for (const item of body.items) {
    if (typeof item.name !== 'string' || item.name.length === 0) throw new Error(`item ${item.id}`);
  }
});
pm.test('tags are strings', () => {
  const tags = body.items.flatMap(item => (item.tags || []));
  if (!tags.every(t => (typeof t === 'string'))) throw new Error('tags');
});
function check(condition, message) {
  if (!condition) throw new Error(message);
}
class Page {
  size = 20;
  constructor(total) { this.total = total; }
  get pages() { return Math.ceil(this.total / this.size); }
}
try {
  check(byId.get(2).name === 'b', 'lookup');
  check(new Page(body.total).pages === 1, 'pages');
} catch (e) {
  console.error(e.message);
} finally {
  pm.environment.set('checked', String(body.items.length));
}
let sum = 0;
for (let i = 0; i < body.items.length; i++) {
  sum += body.items[i].id;
}
const summary = `${body.items.length} items, ids summing to ${sum}`;
const pattern = /^(\d+) items/;
const [, count] = summary.match(pattern) || [];
console.log(summary, count);
pm.variables.set('summary', summary);
)";
    int made = 0;
    auto new_script = [&] {
        const std::string script = "// run " + std::to_string(made++) + "\n" + forty_lines;
        if (!script::run_script("request post-response", script, input)) ++failures;
    };
    Figures fresh = measure(500, new_script);
    std::printf("run_script of a new 40-line script (instrumented and compiled in the run): median %.3f ms, p99 %.3f ms over 500 runs\n",
                fresh.median_ms, fresh.p99_ms);

    model::Request send;
    send.name = "bench";
    send.url = "{{base}}/items";
    send.headers = {{"Authorization", "Bearer {{token}}"}};
    send.script = {"pm.variables.set('n', '1');", "test('ok', function () { if (pm.response.code !== 200) throw 1 });"};
    const model::Script collection{"console.log('collection pre');", "pm.globals.set('seen', pm.response.json().items.length);"};
    const model::VariableMap collection_variables{{"base", std::string("http://h.test")}, {"token", std::string("t")}};
    std::string body = "{\"items\":[";
    while (body.size() < 2000) body += "{\"id\":1,\"name\":\"item\"},";
    body += "{\"id\":0}]}";
    script::ScriptExchange exchange{200, {{"Content-Type", "application/json"}}, body, std::nullopt, std::chrono::milliseconds(5)};
    vars::MemorySecretStore secrets;
    auto one_send = [&] {
        script::ScriptStop stop;
        auto prepared = script::run_script_phases(send, collection, std::nullopt, collection_variables, {}, {}, secrets, stop);
        if (!prepared) {
            ++failures;
            return;
        }
        auto report = script::run_post_response_phases(std::move(*prepared), exchange, stop);
        if (report.tests.size() != 1 || !report.tests[0].passed) ++failures;
    };
    Figures phases = measure(500, one_send);
    std::printf("four phases, small scripts, 2 KB response: median %.3f ms, p99 %.3f ms over 500 sends (goal: median < 8 ms)\n",
                phases.median_ms, phases.p99_ms);

    // 50 + 2000 + 500 runs so far, and four per send: 10,000 runs in all.
    for (int i = 0; i < 10000 - 2550 - 4 * 500; ++i) one_run();
    auto pids = script::ScriptHosts::shared().host_pids();
    std::printf("host process resident memory after 10000 runs: %.1f MB (goal: < 100 MB)\n",
                pids.empty() ? -1.0 : resident_mb(pids[0]));
    std::printf("failed runs: %d\n", failures);
    return failures == 0 ? 0 : 1;
}
