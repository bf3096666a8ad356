// The bridge's own cost per call, through `kelvanore --bridge`: a no-op call (request_cancel of an
// unknown send, settings_get) sent right after the previous reply, beside the same call sent 3 ms
// after it (when the program's output has long gone quiet), the same while a slow call of the
// front end's is in flight, and a bare pipe round trip (/bin/cat); then the bulk figures that the
// output batching is for: 20,000 calls written at once, and calls emitting 200,000 events each
// (1,000,000 in all), each with the time to the last line, the program's CPU time and its write
// system calls (/proc/<pid>/io) per thousand lines.
// Run it under `taskset -c 0,1` for the two-core figures. An argument names another kelvanore
// binary (the build before a change, say), started in the same rounds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_child.hpp"

namespace kv::bench::bridge_calls {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

struct Spread {
    double median = 0;
    double p90 = 0;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

// User plus system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Write system calls of a process so far.
double write_calls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        if (name == "syscw:") return value;
    }
    return 0;
}

std::string line_of(int id, const std::string& cmd, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
}

constexpr int rounds = 2000;

// Each call sent when the previous reply has come, `gap` after it.
Spread call_by_call(BridgeChild& child, const std::string& cmd, const std::string& args, std::chrono::microseconds gap,
                    int& id) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const std::string line = line_of(++id, cmd, args);
        const auto start = Clock::now();
        if (!child.call_line(line)) break;
        if (i >= 20) times.push_back(us_since(start));
    }
    return spread(times);
}

// /bin/cat as the program: the round trip of a line through two pipes and a process that echoes it.
Spread bare_round_trip() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char cat[] = "/bin/cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    Spread result;
    if (spawned == 0) {
        const std::string line = line_of(1, "request_cancel", "{\"sendId\":\"none\"}");
        std::vector<double> times;
        char buffer[4096];
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            std::size_t got = 0;
            while (got < line.size()) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (i >= 20) times.push_back(us_since(start));
        }
        result = spread(times);
    }
    ::close(in[1]);
    ::close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return result;
}

struct Bulk {
    double ms = 0;
    double cpu_ms = 0;
    double writes_per_thousand = 0;
};

// 20,000 calls written at once; the time until the last of their replies.
Bulk many_calls(BridgeChild& child, int& id) {
    constexpr int calls = 20'000;
    std::string lines;
    for (int i = 0; i < calls; ++i) lines += line_of(++id, "request_cancel", "{\"sendId\":\"none\"}");
    const double cpu_before = cpu_ms(child.pid());
    const double writes_before = write_calls(child.pid());
    const auto start = Clock::now();
    std::thread writer([&] { child.send_lines(lines); });
    int replies = 0;
    while (replies < calls && child.next_reply()) ++replies;
    writer.join();
    Bulk b;
    b.ms = us_since(start) / 1000;
    b.cpu_ms = cpu_ms(child.pid()) - cpu_before;
    b.writes_per_thousand = (write_calls(child.pid()) - writes_before) * 1000.0 / calls;
    return b;
}

// Five calls emitting 200,000 events each, one after the other; the time until the last reply,
// which comes after its events. (How many lines share a write varies a lot from one run to the
// next, as the writer and the emitting thread happen to meet: the figure is taken over several.)
Bulk many_events(BridgeChild& child, int& id) {
    constexpr int events = 200'000;
    constexpr int calls = 5;
    const std::string args = "{\"event\":\"bench:tick\",\"count\":" + std::to_string(events) + "}";
    const double cpu_before = cpu_ms(child.pid());
    const double writes_before = write_calls(child.pid());
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) static_cast<void>(child.call_line(line_of(++id, "test_emit", args)));
    Bulk b;
    b.ms = us_since(start) / 1000;
    b.cpu_ms = cpu_ms(child.pid()) - cpu_before;
    b.writes_per_thousand = (write_calls(child.pid()) - writes_before) * 1000.0 / (events * calls);
    return b;
}

// Call by call while a slow call sent before them (test_sleep, 3 s) waits for its reply.
Spread beside_a_slow_call(BridgeChild& child, int& id) {
    child.send_lines(line_of(++id, "test_sleep", "{\"ms\":3000}"));
    const Spread quick = call_by_call(child, "request_cancel", "{\"sendId\":\"none\"}", std::chrono::microseconds(0), id);
    // The slow call's reply.
    static_cast<void>(child.next_reply());
    return quick;
}

void figures(const char* name, const std::string& program, const fs::path& sandbox) {
    BridgeChild child(program, sandbox, {"KELVANORE_TEST_COMMANDS=1"});
    int id = 0;
    // Warm-up: settings read, the command table and the allocator's pools.
    call_by_call(child, "settings_get", "{}", std::chrono::microseconds(0), id);
    const Spread cancel = call_by_call(child, "request_cancel", "{\"sendId\":\"none\"}", std::chrono::microseconds(0), id);
    const Spread cancel_gap =
        call_by_call(child, "request_cancel", "{\"sendId\":\"none\"}", std::chrono::microseconds(3000), id);
    const Spread settings = call_by_call(child, "settings_get", "{}", std::chrono::microseconds(0), id);
    const Spread settings_gap = call_by_call(child, "settings_get", "{}", std::chrono::microseconds(3000), id);
    const Spread beside_slow = beside_a_slow_call(child, id);
    const Bulk calls = many_calls(child, id);
    // Warm-up of the event path.
    static_cast<void>(child.call_line(line_of(++id, "test_emit", "{\"event\":\"bench:tick\",\"count\":100000}")));
    const Bulk events = many_events(child, id);
    std::printf("%s\n", name);
    std::printf("  request_cancel right after the reply  median %7.1f us  p90 %7.1f us\n", cancel.median, cancel.p90);
    std::printf("  request_cancel 3 ms after the reply   median %7.1f us  p90 %7.1f us\n", cancel_gap.median, cancel_gap.p90);
    std::printf("  settings_get right after the reply    median %7.1f us  p90 %7.1f us\n", settings.median, settings.p90);
    std::printf("  settings_get 3 ms after the reply     median %7.1f us  p90 %7.1f us\n", settings_gap.median, settings_gap.p90);
    std::printf("  request_cancel, a slow call in flight median %7.1f us  p90 %7.1f us\n", beside_slow.median, beside_slow.p90);
    std::printf("  20,000 calls at once                  %7.1f ms  CPU %7.1f ms  %6.1f writes per 1,000 replies\n",
                calls.ms, calls.cpu_ms, calls.writes_per_thousand);
    std::printf("  1,000,000 events of five calls        %7.1f ms  CPU %7.1f ms  %6.1f writes per 1,000 events\n",
                events.ms, events.cpu_ms, events.writes_per_thousand);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = KELVANORE_BINARY;
    const fs::path sandbox = fs::temp_directory_path() / ("kv-bench-bridge-" + std::to_string(getpid()));
    const Spread bare = bare_round_trip();
    std::printf("a line through /bin/cat (bare pipe round trip)  median %7.1f us  p90 %7.1f us\n", bare.median, bare.p90);
    // Two rounds each, taking turns, so that a noisy machine moves both alike.
    for (int round = 1; round <= 2; ++round) {
        figures(("this build, round " + std::to_string(round)).c_str(), program, sandbox / "this");
        if (argc > 1) figures(("other (" + std::string(argv[1]) + "), round " + std::to_string(round)).c_str(), argv[1], sandbox / "other");
    }
    std::error_code ignored;
    fs::remove_all(sandbox, ignored);
    return 0;
}

}  // namespace kv::bench::bridge_calls
