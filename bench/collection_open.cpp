// Times collection_open on generated collections of 10,000 and 100,000 typical requests in
// nested folders: opening each the way the command does (load the folder, write the compact
// reply), the process's peak memory, and the memory still held after 12 open rounds. Each figure
// is taken in a fresh process (this program run again with --open), three times: min/median/max.
// Beside them, the reference: libyaml alone listing, reading and parsing the same files to events
// on one thread (--libyaml), three fresh processes. Then the same through the program itself: `kelvanore --bridge` started afresh three times, the
// time from the collection_open line sent to its reply line read, and the program's resident
// memory after the first and after the twelfth round of collection_open and collection_reload of
// 10,000 requests (read from /proc once the program has been quiet a moment), and in the first
// run its resident memory left idle 15, 30 and 45 s after that (goal: it keeps its size). Last, the user's
// figure of a one-shot open: `kelvanore invoke collection_open` from its start to its exit, beside
// the libyaml reference started and timed the same way, five of each taken in turn.
//
//   bench_collection_open [--dir FOLDER] [--old OTHER_BENCH] [--old-program OTHER_KELVANORE] [--count N]
//                         [--outside only]
//
// --count takes the figures of one of the two collections only (10000 or 100000); --outside only
// takes the start-to-exit row alone (for --old-program too).
// --dir keeps the generated collections there between runs (they take a while to write).
// --old runs another build of this program beside this one on the same collections and compares
// its reply bytes with ours; --old-program does the same for the program's figures.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <yaml.h>

#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/request_files.hpp"
#include "bridge_child.hpp"
#include "typical_request.hpp"
#if __has_include("base/system.hpp")
#include "base/system.hpp"
#define KV_BENCH_HAS_SYSTEM 1
#endif

extern char** environ;

namespace kv::bench::collection_open {

namespace fs = std::filesystem;
using namespace kv::model;

using kv::bench::typical_request;

namespace {

// root/area-<a>/group-<g>/order-<i>.yaml: 20 areas of 10 groups each. Written plainly (no
// temporary file and fsync per file), which is what makes 100,000 files quick to set up.
bool generate(const fs::path& root, int count) {
    const fs::path done = root / ".generated";
    if (fs::exists(done)) return true;
    fs::remove_all(root);
    fs::create_directories(root);
    if (!create_collection_files(root, "Bench")) return false;
    for (int i = 0; i < count; ++i) {
        const fs::path path = root / ("area-" + std::to_string(i % 20)) / ("group-" + std::to_string(i / 20 % 10)) /
                              ("order-" + std::to_string(i) + ".yaml");
        if (i < 200) fs::create_directories(path.parent_path());
        auto text = request_to_yaml(typical_request(i));
        if (!text) return false;
        std::ofstream out(path, std::ios::binary);
        out << *text;
        if (!out) return false;
    }
    std::ofstream(done) << count;
    return true;
}

long current_rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The child: opens `root` `rounds` times; prints "<seconds of the first> <peak KiB> <idle KiB>".
int open_rounds(const fs::path& root, int rounds, const char* reply_file) {
#ifdef KV_BENCH_HAS_SYSTEM
    kv::base::bound_malloc_arenas();  // as the program does at start
#endif
    double first = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto dto = load_collection_dto(root);
        if (!dto) {
            std::fprintf(stderr, "load failed: %s\n", dto.error().message.c_str());
            return 1;
        }
        auto reply = collection_dto_reply(*dto);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!reply) {
            std::fprintf(stderr, "reply failed: %s\n", reply.error().c_str());
            return 1;
        }
        if (round == 0) {
            first = seconds;
            if (reply_file) std::ofstream(reply_file, std::ios::binary) << *reply;
        }
        // Once the reply is sent, the program frees the record and returns the memory.
        *reply = std::string();
        dto = {};
#ifdef KV_BENCH_HAS_SYSTEM
        kv::base::release_free_memory();
#endif
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.4f %ld %ld\n", first, usage.ru_maxrss, current_rss_kib());
    return 0;
}

// The reference child: lists the collection's YAML files, reads each and parses it to events with
// a fresh libyaml parser, on one thread; prints "<seconds> <files>".
int libyaml_reference(const fs::path& root) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t files = 0;
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_event_t event;
        bool done = false;
        while (!done && yaml_parser_parse(&parser, &event)) {
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
        if (!done) return 1;
        ++files;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %zu\n", seconds, files);
    return 0;
}

struct Figures {
    double seconds = 0;
    double peak_mb = 0;
    double idle_mb = 0;
};

bool run_child(const std::string& program, const fs::path& root, int rounds, const std::string& reply_file,
               Figures& out) {
    std::string command = "'" + program + "' --open '" + root.string() + "' " + std::to_string(rounds);
    if (!reply_file.empty()) command += " '" + reply_file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    double seconds = 0;
    long peak = 0, idle = 0;
    const int got = std::fscanf(pipe, "%lf %ld %ld", &seconds, &peak, &idle);
    if (::pclose(pipe) != 0 || got != 3) return false;
    out = {seconds, static_cast<double>(peak) / 1024.0, static_cast<double>(idle) / 1024.0};
    return true;
}

std::string three(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    char buf[128];
    std::snprintf(buf, sizeof buf, format, v[0], v[v.size() / 2], v.back());
    return buf;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(fa), {}) == std::string(std::istreambuf_iterator<char>(fb), {});
}


// ---- through the program ---------------------------------------------------------------------

class Bridge {
public:
    Bridge(const std::string& program, const fs::path& sandbox) : child_(program, sandbox) {}

    // Sends one call and returns its reply line, or an empty text when the program is gone.
    std::string call(int id, const char* cmd, const fs::path& root) {
        return call(id, cmd, "{\"root\":\"" + root.string() + "\"}");
    }
    std::string call(int id, const char* cmd, const std::string& args) {
        return child_.call_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n")
            .value_or(std::string());
    }

    // The program's resident memory now, in MiB.
    double rss_mib() const {
        std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

    // Resident memory once it has stopped changing for a moment (at most a few seconds).
    double quiet_rss_mib() const {
        double last = rss_mib();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const double now = rss_mib();
            if (now == last) break;
            last = now;
        }
        return last;
    }

private:
    BridgeChild child_;
};

// The reply line of a successful open, or nothing.
bool opened(const std::string& reply) { return reply.find("\"ok\":{\"root\"") != std::string::npos; }

// One fresh program: the first collection_open's time and reply line; with `rounds`, the
// resident memory after the first and after the last round of collection_open and reload.
struct ProgramFigures {
    double seconds = 0;
    double first_mb = 0;
    double last_mb = 0;
    std::vector<double> idle_mb;  // 15, 30 and 45 s after round 12, when asked for
};

// How long the program is left idle after its last round, and how often its memory is read: the
// kernel's background collapse of huge pages (khugepaged) scans every 10 s by default.
constexpr int idle_checks = 3;
constexpr auto idle_check_every = std::chrono::seconds(15);

bool run_program(const std::string& program, const fs::path& sandbox, const fs::path& root, int rounds,
                 std::string* reply_out, bool idle, ProgramFigures& out) {
    Bridge bridge(program, sandbox);
    int id = 0;
    // The program's start is not part of the open: a first call waits for it.
    if (bridge.call(++id, "settings_get", std::string("{}")).empty()) return false;
    const auto start = std::chrono::steady_clock::now();
    std::string reply = bridge.call(++id, "collection_open", root);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!opened(reply)) return false;
    if (reply_out) *reply_out = reply.substr(reply.find("\"ok\":"));
    reply.clear();
    if (rounds == 0) return true;
    if (!opened(bridge.call(++id, "collection_reload", root))) return false;
    out.first_mb = bridge.quiet_rss_mib();
    for (int round = 1; round < rounds; ++round) {
        if (!opened(bridge.call(++id, "collection_open", root))) return false;
        if (!opened(bridge.call(++id, "collection_reload", root))) return false;
    }
    out.last_mb = bridge.quiet_rss_mib();
    for (int check = 0; idle && check < idle_checks; ++check) {
        std::this_thread::sleep_for(idle_check_every);
        out.idle_mb.push_back(bridge.rss_mib());
    }
    return true;
}

// The program's figures for one collection, for this build's program and another's.
bool program_figures(const std::vector<std::string>& programs, const fs::path& base, const fs::path& root,
                     int count) {
    std::vector<std::string> replies;
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const char* who = p == 0 ? "this" : "old ";
        std::vector<double> seconds, first, last, idle;
        std::string reply;
        for (int run = 0; run < 3; ++run) {
            ProgramFigures f;
            const int rounds = count == 10'000 ? 12 : 0;
            if (!run_program(programs[p], base / "sandbox", root, rounds, run == 0 ? &reply : nullptr, run == 0 && rounds > 0, f)) {
                std::fprintf(stderr, "%s program: collection_open of %d requests failed\n", who, count);
                return false;
            }
            seconds.push_back(f.seconds);
            first.push_back(f.first_mb);
            last.push_back(f.last_mb);
            if (!f.idle_mb.empty()) idle = f.idle_mb;
        }
        std::printf("%s program, collection_open %6d requests (line sent to reply read): %s s\n", who, count,
                    three(seconds, "%.3f / %.3f / %.3f").c_str());
        if (count == 10'000) {
            std::printf("%s program, resident memory after round 1: %s MB, after round 12: %s MB\n", who,
                        three(first, "%.0f / %.0f / %.0f").c_str(), three(last, "%.0f / %.0f / %.0f").c_str());
            std::string idle_text;
            for (std::size_t i = 0; i < idle.size(); ++i) {
                char one[64];
                std::snprintf(one, sizeof one, "%s%.1f MB at %lld s", i == 0 ? "" : ", ", idle[i],
                              static_cast<long long>((i + 1) * idle_check_every.count()));
                idle_text += one;
            }
            std::printf("%s program, resident memory left idle after round 12 (first run): %s\n", who, idle_text.c_str());
        }
        replies.push_back(std::move(reply));
    }
    if (replies.size() == 2) {
        const bool same = replies[0] == replies[1];
        std::printf("program reply of %d requests %s the old program's\n", count, same ? "equals" : "DIFFERS FROM");
        if (!same) return false;
    }
    return true;
}

// ---- from outside: process start to exit -------------------------------------------------------

// Starts argv with `env` added (stdin from /dev/null, stdout read to its end and dropped, stderr to
// /dev/null): the milliseconds from the spawn to the exit (negative when it could not start or did
// not exit with 0), its CPU time and its page faults.
struct Outside {
    double ms = -1;      // spawn to exit
    double cpu_ms = 0;   // user and system time
    double sys_ms = 0;   // system time alone
    double faults = 0;   // minor and major page faults
};

Outside start_to_exit(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& e : env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& have) { return have.starts_with(name); });
        env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    std::vector<char*> argv;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return {};
    }
    static char buffer[1 << 16];
    while (read(out[0], buffer, sizeof buffer) > 0) {
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Outside o;
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.ms = -1;
    const auto ms_of = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    o.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    o.sys_ms = ms_of(usage.ru_stime);
    o.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    return o;
}

// `kelvanore invoke collection_open` of the collection, from its start to its exit (the reply
// read through a pipe), beside this program's libyaml reference started the same way, the two
// taken in turn; the program's folders are kept from one start to the next, as a user's are.
bool outside_figures(const std::string& program, const std::string& self, const fs::path& base, const fs::path& root,
                     int count) {
    const fs::path home = base / "outside-home";
    fs::create_directories(home);
    const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string()};
    const std::string args = "{\"root\":\"" + root.string() + "\"}";
    struct Row {
        std::vector<double> ms, cpu, sys, faults;
        void add(const Outside& o) {
            ms.push_back(o.ms);
            cpu.push_back(o.cpu_ms);
            sys.push_back(o.sys_ms);
            faults.push_back(o.faults);
        }
    } ours, reference;
    // One start first, so that every timed one is a later start.
    if (start_to_exit({program, "invoke", "collection_open", args}, env).ms < 0) return false;
    for (int run = 0; run < 5; ++run) {
        const Outside a = start_to_exit({program, "invoke", "collection_open", args}, env);
        const Outside b = start_to_exit({self, "--libyaml", root.string()}, {});
        if (a.ms < 0 || b.ms < 0) return false;
        ours.add(a);
        reference.add(b);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("from outside, start to exit, %d requests (%s):\n", count, program.c_str());
    for (const auto& [name, row] : {std::pair<const char*, const Row&>{"  invoke collection_open", ours},
                                    std::pair<const char*, const Row&>{"  libyaml alone         ", reference}}) {
        std::printf("%s %s ms, CPU %s ms (system %s), page faults %s\n", name, three(row.ms, "%.0f / %.0f / %.0f").c_str(),
                    three(row.cpu, "%.0f / %.0f / %.0f").c_str(), three(row.sys, "%.0f / %.0f / %.0f").c_str(),
                    three(row.faults, "%.0f / %.0f / %.0f").c_str());
    }
    std::printf("  medians: time %.2fx, CPU %.2fx\n", median(ours.ms) / median(reference.ms),
                median(ours.cpu) / median(reference.cpu));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--libyaml") == 0) return libyaml_reference(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "--open") == 0) {
        return open_rounds(argv[2], std::atoi(argv[3]), argc >= 5 ? argv[4] : nullptr);
    }
    fs::path base = fs::temp_directory_path() / ("kv-bench-collection-open-" + std::to_string(::getpid()));
    bool keep = false;
    std::string old;
    std::string old_program;
    int only = 0;
    bool outside_only = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) {
            base = argv[i + 1];
            keep = true;
        } else if (std::strcmp(argv[i], "--old") == 0) {
            old = argv[i + 1];
        } else if (std::strcmp(argv[i], "--old-program") == 0) {
            old_program = argv[i + 1];
        } else if (std::strcmp(argv[i], "--count") == 0) {
            only = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--outside") == 0) {
            outside_only = std::strcmp(argv[i + 1], "only") == 0;
        }
    }
    // This bench again, for its children: the link bench_collection_open that the build makes
    // beside the program (all the benches are one program, which runs the bench it is started as).
    const std::string self = (fs::canonical("/proc/self/exe").parent_path() / "bench_collection_open").string();
    std::printf("collection_open; three fresh processes each, min / median / max\n");
    int status = 0;
    for (const int count : {10'000, 100'000}) {
        if (only != 0 && count != only) continue;
        const fs::path root = base / std::to_string(count);
        if (!generate(root, count)) {
            std::fprintf(stderr, "cannot generate %d requests in %s\n", count, root.c_str());
            status = 1;
            break;
        }
#ifdef KELVANORE_BINARY
        if (outside_only) {
            if (!outside_figures(KELVANORE_BINARY, self, base, root, count)) status = 1;
            if (!old_program.empty() && !outside_figures(old_program, self, base, root, count)) status = 1;
            continue;
        }
#endif
        {
            std::vector<double> seconds;
            std::size_t files = 0;
            for (int run = 0; run < 3; ++run) {
                FILE* pipe = ::popen(("'" + self + "' --libyaml '" + root.string() + "'").c_str(), "r");
                double s = 0;
                if (!pipe || std::fscanf(pipe, "%lf %zu", &s, &files) != 2 || ::pclose(pipe) != 0) break;
                seconds.push_back(s);
            }
            if (seconds.size() == 3) {
                std::printf("libyaml alone, %zu files read and parsed to events on one thread: %s s\n", files,
                            three(seconds, "%.3f / %.3f / %.3f").c_str());
            }
        }
        for (const std::string& program : {self, old}) {
            if (program.empty()) continue;
            std::vector<double> seconds, peak;
            const std::string reply = (base / ("reply-" + std::to_string(count) + (program == self ? "-new" : "-old"))).string();
            for (int run = 0; run < 3; ++run) {
                Figures f;
                if (!run_child(program, root, 1, run == 0 ? reply : std::string(), f)) {
                    status = 1;
                    break;
                }
                seconds.push_back(f.seconds);
                peak.push_back(f.peak_mb);
            }
            if (seconds.size() != 3) break;
            std::printf("%s open %6d requests: %s s, peak memory %s MB\n", program == self ? "this" : "old ", count,
                        three(seconds, "%.3f / %.3f / %.3f").c_str(), three(peak, "%.0f / %.0f / %.0f").c_str());
            if (count == 10'000) {
                std::vector<double> idle;
                for (int run = 0; run < 3; ++run) {
                    Figures f;
                    if (!run_child(program, root, 12, {}, f)) break;
                    idle.push_back(f.idle_mb);
                }
                if (idle.size() == 3) {
                    std::printf("%s idle memory after 12 opens of %d: %s MB\n", program == self ? "this" : "old ", count,
                                three(idle, "%.0f / %.0f / %.0f").c_str());
                }
            }
        }
        if (!old.empty()) {
            const std::string a = (base / ("reply-" + std::to_string(count) + "-new")).string();
            const std::string b = (base / ("reply-" + std::to_string(count) + "-old")).string();
            std::printf("reply bytes of %d requests %s the old build's\n", count, same_bytes(a, b) ? "equal" : "DIFFER FROM");
            if (!same_bytes(a, b)) status = 1;
        }
#ifdef KELVANORE_BINARY
        std::vector<std::string> programs{KELVANORE_BINARY};
        if (!old_program.empty()) programs.push_back(old_program);
        if (!program_figures(programs, base, root, count)) status = 1;
        if (!outside_figures(KELVANORE_BINARY, self, base, root, count)) {
            std::fprintf(stderr, "invoke collection_open of %d requests failed\n", count);
            status = 1;
        }
#endif
    }
    if (!keep) fs::remove_all(base);
    return status;
}

}  // namespace kv::bench::collection_open
