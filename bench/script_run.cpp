// Scripts through warm host processes: one run_script (fresh global, prelude, a three-line
// script; goal: median under 2 ms), one run of a 40-line script the host has not seen before
// (instrumented and compiled in the run), runs of library scripts of 500 KB and 200 KB after
// their first run, taken in turn with the three-line script (goal: the 500 KB one adds under
// 50 ms), one send's four phases with small scripts and a 2 KB response (goal: median under
// 8 ms), and the host process's resident memory after 10,000 runs (goal: under 100 MB).
//
// The libraries are made here, as a bundler writes one: a wrapper function holding hundreds of
// helper functions with loops, closures, regular expressions and object literals, that builds
// its namespace when it loads. KELVANORE_BENCH_NODE_MODULES names a node_modules folder holding
// the shipped lodash (lodash/lodash.js) and crypto-js (crypto-js/crypto-js.js), measured too
// when present.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "script/script_hosts.hpp"
#include "script/script_phases.hpp"
#include "script/script_run.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::bench::script_run {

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

// A library script of about `size` bytes that loads itself and calls two of its functions.
std::string library_script(std::size_t size) {
    std::string out = "(function (root) {\n  'use strict';\n  var lib = {}, cache = Object.create(null);\n";
    int n = 0;
    while (out.size() + 200 < size) {
        const std::string i = std::to_string(n++);
        out += "  /** Helper " + i + ": folds a list with a key of its own. */\n"
               "  function helper" + i + "(list, options) {\n"
               "    var key = (options && options.key) || 'k" + i + "', total = 0, seen = [];\n"
               "    for (var j = 0; j < list.length; j++) {\n"
               "      var item = list[j];\n"
               "      if (item == null || typeof item !== 'object') { total += +item || 0; continue; }\n"
               "      if (/^[a-z]+" + i + "$/.test(String(item[key]))) seen.push(item[key]);\n"
               "      total += Object.keys(item).length * " + std::to_string(n % 7 + 1) + ";\n"
               "    }\n"
               "    var memo = function (x) { return cache[key + x] || (cache[key + x] = seen.concat([x]).join(':')); };\n"
               "    return {total: total, seen: seen, memo: memo, name: 'helper" + i + "'};\n"
               "  }\n"
               "  lib.helper" + i + " = helper" + i + ";\n";
    }
    out += "  lib.size = " + std::to_string(n) + ";\n  root.lib = lib;\n}(globalThis));\n"
           "console.log(lib.helper0([1, 2, {k0: 'a0'}]).total, lib['helper' + (lib.size - 1)]([3]).total);\n";
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

}  // namespace

int main(int, char**) {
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

    // Library scripts, each taken in turn with the three-line script once the host has run it.
    struct Library {
        std::string name;
        std::string script;
    };
    std::vector<Library> libraries = {{"generated 500 KB library", library_script(500'000)},
                                      {"generated 200 KB library", library_script(200'000)}};
    if (const char* modules = std::getenv("KELVANORE_BENCH_NODE_MODULES"); modules != nullptr && *modules != '\0') {
        const std::filesystem::path folder = modules;
        // Each loads as its UMD wrapper's global branch and then calls two functions.
        const std::string lodash = read_text(folder / "lodash" / "lodash.js");
        const std::string crypto = read_text(folder / "crypto-js" / "crypto-js.js");
        if (!lodash.empty()) {
            libraries.push_back({"lodash.js " + std::to_string(lodash.size() / 1000) + " KB",
                                 lodash + "\nconsole.log(_.chunk([1, 2, 3, 4], 2).length, _.uniq([1, 1, 2]).length);\n"});
        }
        if (!crypto.empty()) {
            libraries.push_back({"crypto-js.js " + std::to_string(crypto.size() / 1000) + " KB",
                                 "var module, exports, define;\n" + crypto +
                                     "\nconsole.log(CryptoJS.SHA256('a').toString(), CryptoJS.enc.Base64.stringify(CryptoJS.enc.Utf8.parse('b')));\n"});
        }
        if (lodash.empty() || crypto.empty()) std::printf("library: lodash or crypto-js not found in %s; their rows are left out\n", modules);
    } else {
        std::printf("library: KELVANORE_BENCH_NODE_MODULES not set; the rows of lodash and crypto-js are left out\n");
    }
    for (const Library& library : libraries) {
        std::vector<double> first_ms, small_ms, large_ms;
        auto timed = [&](const std::string& script, std::vector<double>& into) {
            auto start = std::chrono::steady_clock::now();
            auto result = script::run_script("request pre-request", script, input);
            into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!result || result->log.empty()) {
                ++failures;
                std::printf("library: %s failed: %s\n", library.name.c_str(),
                            result ? "no log line" : result.error().error.message.c_str());
            }
        };
        timed(library.script, first_ms);
        for (int i = 0; i < 40; ++i) {
            timed(three_lines, small_ms);
            timed(library.script, large_ms);
        }
        std::sort(small_ms.begin(), small_ms.end());
        std::sort(large_ms.begin(), large_ms.end());
        const double small = small_ms[small_ms.size() / 2], large = large_ms[large_ms.size() / 2];
        std::printf("library %s: first run %.1f ms; then min %.2f / median %.2f / max %.2f ms against the 3-line "
                    "script's median %.3f ms: adds %.2f ms (goal for 500 KB: < 50 ms)\n",
                    library.name.c_str(), first_ms[0], large_ms.front(), large, large_ms.back(), small, large - small);
    }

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

    // 50 + 2000 + 500 runs so far, 81 per library, and four per send: 10,000 runs in all.
    for (int i = 0; i < 10000 - 2550 - 81 * static_cast<int>(libraries.size()) - 4 * 500; ++i) one_run();
    auto pids = script::ScriptHosts::shared().host_pids();
    std::printf("host process resident memory after 10000 runs: %.1f MB (goal: < 100 MB)\n",
                pids.empty() ? -1.0 : resident_mb(pids[0]));
    std::printf("failed runs: %d\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace kv::bench::script_run
