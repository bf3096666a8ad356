// Figures of request_send through the real command path (command table and application state,
// as --bridge uses them), against a keep-alive loopback server run in process.
//
// overhead: 1,000 sends of one GET from a small collection without scripts, against the same
// GET through a bare libcurl easy handle (target: under 3 ms added per send on 2 cores).
// run: a collection of 100 saved requests sent one after another, without scripts and with a
// one-line post-response test each; total, p50 and p99 (target: the run without scripts under
// 1 s on 2 cores). cancel: the time from request_cancel to the "cancelled" reply during a
// stalled exchange. collection size: one GET sent from a collection of 20,000 request files and
// from one without requests, in turns, median and mean of each (target: the same within 1 ms
// on 2 cores).
// large: one 30 MB response through the whole path, `kelvanore --bridge` as a child process
// (request line in, reply line out), without scripts and with a one-line post-response script;
// three runs each in a fresh program, min/median/max, with the peak memory of the program and
// of its script host, next to a bare libcurl GET of the same URL and the curl tool itself with
// its output read through a pipe (targets: under 1 s without scripts, under 2 s with one, memory
// a small multiple of the body); and with a script that parses the body, beside the time the
// engine itself takes to make the body's text and to parse it (target: within 3 times the curl
// tool's plus that time). The CPU time of the program
// and of its script host during the send is printed beside the wall time, with the time the
// program's threads were ready to run but waited for a processor: on a shared machine the wall
// time mostly measures that wait.
//
// script added: sends of one GET through `kelvanore --bridge` with and without a 3-line
// pre-request script, taken in turn (target: under 0.5 ms added).
//
// `bench_request_send large` runs the large figures alone, `bench_request_send script` the
// script's. KELVANORE_BENCH_BINARY and
// KELVANORE_SCRIPT_HOST name another program and script host to measure (an older build, side by
// side with this one); KELVANORE_BENCH_REPLY_DIR names a folder where the large replies are kept.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_child.hpp"

#ifdef KELVANORE_BENCH_SERVERS
#include <curl/curl.h>

#include "support/http_servers.hpp"
#include "support/in_process.hpp"
#endif

namespace kv::bench::request_send {

#ifdef KELVANORE_BENCH_SERVERS
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

json send_args(const std::filesystem::path& root, json request, const std::string& id) {
    return {{"root", root.string()}, {"request", std::move(request)}, {"globals", json::object()},
            {"runtime", json::object()}, {"sendId", id}};
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

#ifdef KELVANORE_BINARY
// The program of this build, or another build's named by KELVANORE_BENCH_BINARY, with the
// script host named by KELVANORE_SCRIPT_HOST.
class Bridge {
public:
    explicit Bridge(const std::filesystem::path& sandbox) : child_(program(), sandbox, host_env()) {}

    // Sends one request line and returns its reply line as written.
    std::string call(int id, const std::string& cmd, const json& args) {
        auto reply = child_.call_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
        if (!reply) throw std::runtime_error("write failed");
        // Moved out, not copied: a copy of a 40 MB reply line into fresh memory costs the bench
        // about as much as the program spends writing it, and would be timed as the program's.
        return std::move(*reply);
    }

    pid_t pid() const { return child_.pid(); }

private:
    static std::string program() {
        const char* other = std::getenv("KELVANORE_BENCH_BINARY");
        return other != nullptr && *other != '\0' ? other : KELVANORE_BINARY;
    }
    static std::vector<std::string> host_env() {
        if (const char* host = std::getenv("KELVANORE_SCRIPT_HOST")) return {std::string("KELVANORE_SCRIPT_HOST=") + host};
        return {};
    }

    BridgeChild child_;
};

// Peak resident memory of a process in MiB, from /proc.
double peak_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// CPU time (user and system) a process has used so far, in ms, from /proc.
double cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time the threads of a process have spent ready to run but waiting for a processor, summed,
// in ms, from /proc (threads that have ended are not counted).
double waited_ms(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double run = 0, wait = 0;
        if (schedstat >> run >> wait) ns += wait;
    }
    return ns / 1e6;
}

// The child processes of a process (its script hosts).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) out.push_back(child);
    }
    return out;
}

std::string three(std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    char text[128];
    std::snprintf(text, sizeof text, "min %.0f / median %.0f / max %.0f %s", v.front(), v[v.size() / 2], v.back(), unit);
    return text;
}

// One GET of the URL through a bare libcurl easy handle, its body dropped; the time it took.
double bare_get_ms(const std::string& url) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const auto start = Clock::now();
    curl_easy_perform(easy);
    const double ms = ms_since(start);
    curl_easy_cleanup(easy);
    return ms;
}

int run_large(const std::string& url, const std::string& small_url, std::size_t body_size) {
    const std::filesystem::path base = std::filesystem::temp_directory_path() / ("kv-bench-large-" + std::to_string(getpid()));
    const std::filesystem::path root = base / "col";
    std::filesystem::create_directories(root);
    std::ofstream(root / "collection.yaml") << "name: Large\n";
    const std::string test = "pm.test('ok', () => { if (pm.response.code !== 200) throw new Error('status'); });";
    // The script that reads the body times, in the engine, the making of the body's text and
    // JSON.parse of it, for the figure beside the send's.
    const std::string parses =
        "var a = Date.now(), t = pm.response.text(), b = Date.now(), j = JSON.parse(t), c = Date.now();"
        "console.log('times ' + (b - a) + ' ' + (c - b) + ' ' + j.length);";
    for (int kind : {0, 1, 2}) {
        const bool scripted = kind > 0;
        const std::string& script = kind == 1 ? test : parses;
        std::vector<double> times, program_mib, host_mib, program_cpu, host_cpu, program_waited, text_ms, parse_ms;
        for (int run = 0; run < 3; ++run) {
            Bridge bridge(base / ("box-" + std::to_string(kind) + "-" + std::to_string(run)));
            json small = {{"name", "warm"}, {"method", "GET"}, {"url", small_url}};
            json large = {{"name", "large"}, {"method", "GET"}, {"url", url}};
            if (scripted) {
                small["script"] = {{"post_response", script}};
                large["script"] = {{"post_response", script}};
            }
            // A first small send starts what every send uses (and the script host).
            bridge.call(1, "request_send", send_args(root, small, "w"));
            // A host started during the send (on another script thread) counts from its start.
            const auto hosts_cpu = [&] {
                double sum = 0;
                for (pid_t host : children_of(bridge.pid())) sum += cpu_ms(host);
                return sum;
            };
            const double program_before = cpu_ms(bridge.pid());
            const double waited_before = waited_ms(bridge.pid());
            const double hosts_before = hosts_cpu();
            const auto start = Clock::now();
            const std::string reply = bridge.call(2, "request_send", send_args(root, large, "l"));
            const double wall = ms_since(start);
            if (!reply.starts_with("{\"id\":2,\"ok\":{\"status\":200,") || reply.size() < body_size) {
                std::printf("large: run %d: unexpected reply %.200s\n", run, reply.c_str());
                continue;
            }
            // The first reply of each kind kept for a byte-for-byte comparison with another build.
            if (const char* keep = std::getenv("KELVANORE_BENCH_REPLY_DIR"); keep != nullptr && run == 0) {
                std::ofstream(std::filesystem::path(keep) / (kind == 0 ? "large.json" : kind == 1 ? "large-scripted.json" : "large-parsed.json"), std::ios::binary) << reply;
            }
            if (kind == 2) {
                constexpr std::string_view times = "\"text\":\"times ";
                const auto at = reply.rfind(times);
                double text = -1, parse = -1;
                if (at != std::string::npos) std::sscanf(reply.c_str() + at + times.size(), "%lf %lf", &text, &parse);
                text_ms.push_back(text);
                parse_ms.push_back(parse);
            }
            times.push_back(wall);
            program_cpu.push_back(cpu_ms(bridge.pid()) - program_before);
            host_cpu.push_back(hosts_cpu() - hosts_before);
            program_waited.push_back(waited_ms(bridge.pid()) - waited_before);
            program_mib.push_back(peak_mib(bridge.pid()));
            double host_peak = 0;
            for (pid_t child : children_of(bridge.pid())) host_peak = std::max(host_peak, peak_mib(child));
            host_mib.push_back(host_peak);
        }
        if (times.empty()) continue;
        std::printf("large (%s): %.0f MB response through --bridge: wall %s; CPU of the program %s, of the script host %s; "
                    "the program's threads waited for a processor %s; peak memory of the program %s, of the script host %s\n",
                    kind == 0 ? "no scripts" : kind == 1 ? "one-line post-response test of the status" : "post-response script parsing the body",
                    static_cast<double>(body_size) / 1e6,
                    three(times, "ms").c_str(), three(program_cpu, "ms").c_str(), three(host_cpu, "ms").c_str(),
                    three(program_waited, "ms").c_str(), three(program_mib, "MiB").c_str(), three(host_mib, "MiB").c_str());
        if (kind == 2) {
            std::printf("large: in the engine, the body's text made %s, JSON.parse of it %s\n", three(text_ms, "ms").c_str(),
                        three(parse_ms, "ms").c_str());
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);

    std::vector<double> bare;
    for (int run = 0; run < 3; ++run) bare.push_back(bare_get_ms(url));
    std::printf("large: bare libcurl GET of the same URL: %s\n", three(bare, "ms").c_str());

    // The curl tool itself, its output read through a pipe to the end, as a user's "curl URL | …".
    std::vector<double> tool;
    for (int run = 0; run < 3; ++run) {
        const std::string command = "curl -s '" + url + "'";
        const auto start = Clock::now();
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) break;
        std::size_t got = 0;
        char chunk[1 << 16];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) got += n;
        const int status = ::pclose(out);
        if (status != 0 || got < body_size) break;
        tool.push_back(ms_since(start));
    }
    if (tool.size() == 3) std::printf("large: curl %s, output read through a pipe: %s\n", url.c_str(), three(tool, "ms").c_str());
    else std::printf("large: curl could not be run\n");
    return 0;
}

// What a small pre-request script adds to a send, from outside: sends of one GET through
// `kelvanore --bridge` with a 3-line pre-request script and without one, taken in turn.
void run_script_added(const std::string& url) {
    const std::filesystem::path base = std::filesystem::temp_directory_path() / ("kv-bench-script-" + std::to_string(getpid()));
    const std::filesystem::path root = base / "col";
    std::filesystem::create_directories(root);
    std::ofstream(root / "collection.yaml") << "name: Scripted\n";
    Bridge bridge(base / "box");
    const json plain = {{"name", "plain"}, {"method", "GET"}, {"url", url}};
    json scripted = plain;
    scripted["name"] = "scripted";
    scripted["script"] = {{"pre_request", "pm.environment.set('stamp', 'x');\nreq.setHeader('X-Trace', 't');\nconsole.log('ready');"}};
    int id = 0;
    auto send = [&](const json& request) {
        const auto start = Clock::now();
        const std::string reply = bridge.call(++id, "request_send", send_args(root, request, "s"));
        const double ms = ms_since(start);
        if (reply.find("\"status\":200") == std::string::npos) std::printf("script added: unexpected reply %.200s\n", reply.c_str());
        return ms;
    };
    for (int i = 0; i < 50; ++i) {
        send(plain);
        send(scripted);
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<double> without, with, added;
        for (int i = 0; i < 300; ++i) {
            without.push_back(send(plain));
            with.push_back(send(scripted));
            added.push_back(with.back() - without.back());
        }
        // Each pair's difference too: the two sends of a pair meet much the same load.
        std::printf("script added, round %d: 300 pairs through --bridge, in turn: without a script p50 %.3f ms, "
                    "with a 3-line pre-request script p50 %.3f ms: added %.3f ms (goal: < 0.5 ms); "
                    "per pair min %.3f / median %.3f / max %.3f ms\n",
                    round + 1, percentile(without, 0.5), percentile(with, 0.5), percentile(with, 0.5) - percentile(without, 0.5),
                    percentile(added, 0.0), percentile(added, 0.5), percentile(added, 1.0));
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}
#endif

// A JSON text of about `size` bytes with quotes, backslashes and non-ASCII letters in it, as an
// API answers.
std::string large_body(std::size_t size) {
    std::string body = "[";
    for (int i = 0; body.size() < size; ++i) {
        if (i > 0) body += ',';
        body += "{\"id\":" + std::to_string(i) + ",\"name\":\"caf\xC3\xA9 \\\"" + std::to_string(i) +
                "\\\"\",\"path\":\"C:\\\\data\\\\x\",\"tags\":[\"a\",\"b\"],\"note\":\"line\\nnext\"}";
    }
    body += "]";
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    const bool large_only = argc > 1 && std::string_view(argv[1]) == "large";
    const bool script_only = argc > 1 && std::string_view(argv[1]) == "script";
#ifdef KELVANORE_SCRIPT_HOST
    ::setenv("KELVANORE_SCRIPT_HOST", KELVANORE_SCRIPT_HOST, 0);
#endif
    kv::test::TestServer server([](const kv::test::TestRequest&) {
        return kv::test::TestResponse{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"};
    });
#ifdef KELVANORE_BINARY
    if (!large_only) run_script_added(server.url("/item"));
    if (script_only) return 0;
    {
        // The answer is made once and written as it is to every connection: a server that
        // copies a 30 MB body into each answer pays page faults for it before the first byte,
        // 200-300 ms here now and then, which would be timed as the program's. The warming send
        // goes to the small server.
        const std::string body = large_body(30'000'000);
        kv::test::RawServer big("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                kv::test::RawServer::After::close);
        if (int failed = run_large(big.url("/large"), server.url("/item"), body.size()); failed != 0) return failed;
    }
#endif
    if (large_only) return 0;
    kv::test::InProcess app;
    const std::filesystem::path small = app.root() / "small";
    std::filesystem::create_directories(small);
    std::ofstream(small / "collection.yaml") << "name: Small\n";
    for (int i = 0; i < 5; ++i) {
        std::ofstream(small / ("r" + std::to_string(i) + ".yaml")) << "name: r" << i << "\nmethod: GET\nurl: " << server.url("/") << "\n";
    }
    const json get = {{"name", "get"}, {"method", "GET"}, {"url", server.url("/item")}};

    // overhead
    constexpr int sends = 1000;
    for (int i = 0; i < 20; ++i) app.call("request_send", send_args(small, get, "warm"));
    auto start = Clock::now();
    for (int i = 0; i < sends; ++i) {
        auto reply = app.call("request_send", send_args(small, get, "s"));
        if (!reply.ok || reply.value["status"] != 200) {
            std::printf("overhead: send failed: %s\n", reply.value.dump().c_str());
            return 1;
        }
    }
    const double ours = ms_since(start) / sends;

    CURL* easy = curl_easy_init();
    const std::string url = server.url("/item");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    for (int i = 0; i < 20; ++i) curl_easy_perform(easy);
    start = Clock::now();
    for (int i = 0; i < sends; ++i) curl_easy_perform(easy);
    const double bare = ms_since(start) / sends;
    curl_easy_cleanup(easy);
    std::printf("overhead: request_send %.3f ms per send, bare libcurl %.3f ms, added %.3f ms, ratio %.2f\n", ours,
                bare, ours - bare, ours / bare);

    // run of 100 saved requests
    for (bool scripted : {false, true}) {
        const std::filesystem::path root = app.root() / (scripted ? "hundred-tests" : "hundred");
        std::filesystem::create_directories(root);
        std::ofstream(root / "collection.yaml") << "name: Hundred\n";
        std::vector<json> requests;
        for (int i = 0; i < 100; ++i) {
            json r = {{"name", "r" + std::to_string(i)}, {"method", "GET"}, {"url", server.url("/r/" + std::to_string(i))}};
            std::ofstream file(root / ("r" + std::to_string(i) + ".yaml"));
            file << "name: r" << i << "\nmethod: GET\nurl: " << server.url("/r/" + std::to_string(i)) << "\n";
            if (scripted) {
                const std::string test = "pm.test('ok', () => pm.expect(pm.response.code).to.equal(200));";
                file << "script:\n  post_response: \"" << test << "\"\n";
                r["script"] = {{"post_response", test}};
            }
            requests.push_back(std::move(r));
        }
        std::vector<double> each;
        start = Clock::now();
        for (const json& r : requests) {
            const auto one = Clock::now();
            auto reply = app.call("request_send", send_args(root, r, "run"));
            each.push_back(ms_since(one));
            if (!reply.ok) std::printf("run: send failed: %s\n", reply.value.dump().c_str());
        }
        std::printf("run (%s): 100 requests in %.1f ms, p50 %.3f ms, p99 %.3f ms\n",
                    scripted ? "post-response test each" : "no scripts", ms_since(start), percentile(each, 0.5),
                    percentile(each, 0.99));
    }

    // collection size
    {
        const std::filesystem::path empty = app.root() / "no-requests";
        const std::filesystem::path large = app.root() / "twenty-thousand";
        std::filesystem::create_directories(empty);
        std::filesystem::create_directories(large);
        std::ofstream(empty / "collection.yaml") << "name: Empty\nauth:\n  type: bearer\n  token: t\n";
        std::ofstream(large / "collection.yaml") << "name: Large\nauth:\n  type: bearer\n  token: t\n";
        constexpr int files = 20'000;
        for (int i = 0; i < files; ++i) {
            const std::filesystem::path folder = large / ("f" + std::to_string(i / 200));
            if (i % 200 == 0) std::filesystem::create_directories(folder);
            std::ofstream(folder / ("r" + std::to_string(i) + ".yaml"))
                << "name: r" << i << "\nmethod: GET\nurl: " << server.url("/r/" + std::to_string(i)) << "\n";
        }
        constexpr int rounds = 300;
        std::vector<double> from_empty, from_large;
        for (int i = 0; i < 20; ++i) {
            app.call("request_send", send_args(empty, get, "warm"));
            app.call("request_send", send_args(large, get, "warm"));
        }
        for (int i = 0; i < rounds; ++i) {
            for (bool is_large : {false, true}) {
                const auto one = Clock::now();
                auto reply = app.call("request_send", send_args(is_large ? large : empty, get, "size"));
                (is_large ? from_large : from_empty).push_back(ms_since(one));
                if (!reply.ok || reply.value["status"] != 200) {
                    std::printf("collection size: send failed: %s\n", reply.value.dump().c_str());
                    return 1;
                }
            }
        }
        const auto mean = [](const std::vector<double>& v) {
            double sum = 0;
            for (double x : v) sum += x;
            return sum / static_cast<double>(v.size());
        };
        std::printf("collection size: %d requests %.3f ms per send (median), %.3f ms (mean); no requests %.3f ms "
                    "(median), %.3f ms (mean); added %.3f ms (median), %.3f ms (mean), %d sends each\n",
                    files, percentile(from_large, 0.5), mean(from_large), percentile(from_empty, 0.5),
                    mean(from_empty), percentile(from_large, 0.5) - percentile(from_empty, 0.5),
                    mean(from_large) - mean(from_empty), rounds);
    }

    // cancel
    kv::test::RawServer stall("", kv::test::RawServer::After::stall);
    std::vector<double> cancels;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "c" + std::to_string(i);
        auto pending = std::async(std::launch::async, [&] {
            auto reply = app.call("request_send", send_args(small, {{"name", "c"}, {"method", "GET"}, {"url", stall.url()}}, id));
            return std::make_pair(reply, Clock::now());
        });
        // Give the send time to reach its exchange before cancelling it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Clock::time_point cancelled_at;
        for (;;) {
            cancelled_at = Clock::now();
            if (app.call("request_cancel", {{"sendId", id}}).value == true) break;
            std::this_thread::yield();
        }
        auto [reply, replied_at] = pending.get();
        if (reply.ok || reply.value["code"] != "cancelled") std::printf("cancel: unexpected %s\n", reply.value.dump().c_str());
        cancels.push_back(std::chrono::duration<double, std::milli>(replied_at - cancelled_at).count());
    }
    std::printf("cancel: request_cancel to the cancelled reply, p50 %.3f ms, max %.3f ms (20 stalled sends)\n",
                percentile(cancels, 0.5), *std::max_element(cancels.begin(), cancels.end()));
    return 0;
}
#else
int main(int, char**) {
    std::printf("request_send: built without the loopback test servers; nothing to measure\n");
    return 0;
}
#endif

}  // namespace kv::bench::request_send
