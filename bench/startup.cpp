// Start-up to the first reply: starts `kelvanore invoke settings_get` again and again (fresh
// configuration and data folders each time, so every start writes its settings as a first start
// does) and times each start from the spawn to the end of its reply line and to its exit, beside
// a bare binary (/bin/echo, libc only) started the same way in the same rounds. Prints the shared
// libraries the program has loaded by its reply (the dynamic loader's own count, LD_DEBUG=files)
// and the threads one start creates (from strace, where there is one), and min/median/max of the
// reply and exit times, CPU time and page faults of each. A later start (the folders of a first
// one again) is taken in the same rounds. With a second program named (`bench_startup OTHER_BINARY`, for
// instance the build before a change), that one is started in the same rounds too and its reply
// bytes are compared with ours.
// Run it under `taskset -c 2,3` (or 0,1) for the two-core figures.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kv::bench::startup {

namespace fs = std::filesystem;

namespace {

constexpr int rounds = 15;

struct Start {
    double reply_ms = 0;
    double exit_ms = 0;
    double cpu_ms = 0;      // user and system time of the process
    double faults = 0;      // its page faults (minor and major)
    std::string reply;
    std::string errors;
    int status = -1;
};

// Reads a descriptor to its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Starts argv with `extra` added to the environment; times the first line of standard output and
// the exit. Standard error is kept when `keep_errors`, else it goes to /dev/null.
std::optional<Start> start(const std::vector<std::string>& args, const std::vector<std::string>& extra, bool keep_errors) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& e : extra) {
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
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (keep_errors) {
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return std::nullopt;
    }
    Start s;
    char buffer[1 << 14];
    bool line_seen = false;
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        s.reply.append(buffer, static_cast<std::size_t>(n));
        if (!line_seen && s.reply.find('\n') != std::string::npos) {
            line_seen = true;
            s.reply_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        }
    }
    close(out[0]);
    s.errors = read_all(err[0]);
    close(err[0]);
    rusage usage{};
    wait4(pid, &s.status, 0, &usage);
    s.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    s.faults = static_cast<double>(usage.ru_minflt + usage.ru_majflt);
    s.exit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!line_seen) s.reply_ms = s.exit_ms;
    return s;
}

// Fresh home, configuration and data folders for one start.
std::vector<std::string> fresh_folders(const fs::path& root, int n) {
    const fs::path home = root / ("start-" + std::to_string(n));
    fs::remove_all(home);
    fs::create_directories(home);
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string()};
}

// The folders of start n as they are, for a later start of the same user.
std::vector<std::string> fresh_folders_again(const fs::path& root, int n) {
    const fs::path home = root / ("start-" + std::to_string(n));
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string()};
}

// Shared objects the dynamic loader mapped in one start (those needed at load time and those
// opened later), from its LD_DEBUG=files trace.
int loaded_libraries(const std::string& program, const fs::path& root) {
    std::vector<std::string> env = fresh_folders(root, -1);
    env.push_back("LD_DEBUG=files");
    auto s = start({program, "invoke", "settings_get"}, env, true);
    if (!s) return -1;
    int count = 0;
    for (std::size_t at = s->errors.find("generating link map"); at != std::string::npos;
         at = s->errors.find("generating link map", at + 1)) {
        ++count;
    }
    return count;
}

// Threads one start creates, from strace's trace of its clone calls (-1 without strace).
int threads_started(const std::vector<std::string>& args, const fs::path& root) {
    if (access("/usr/bin/strace", X_OK) != 0) return -1;
    std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=clone,clone3", "-e", "signal=none"};
    traced.insert(traced.end(), args.begin(), args.end());
    auto s = start(traced, fresh_folders(root, -2), true);
    if (!s) return -1;
    int count = 0;
    for (std::size_t at = s->errors.find("clone"); at != std::string::npos; at = s->errors.find("clone", at + 1)) {
        if (s->errors.compare(at, 6, "clone(") == 0 || s->errors.compare(at, 7, "clone3(") == 0) ++count;
    }
    return count;
}

struct Series {
    std::vector<double> reply;
    std::vector<double> exit;
    std::vector<double> cpu;
    std::vector<double> faults;
    void add(const Start& s) {
        reply.push_back(s.reply_ms);
        exit.push_back(s.exit_ms);
        cpu.push_back(s.cpu_ms);
        faults.push_back(s.faults);
    }
};

void print_figures(const char* name, Series series) {
    const auto mmm = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "%7.1f %7.1f %7.1f", v.front(), v[v.size() / 2], v.back());
        return std::string(text);
    };
    std::printf("%-34s reply ms min/median/max %s   exit ms %s   CPU ms %s   page faults %s\n", name,
                mmm(series.reply).c_str(), mmm(series.exit).c_str(), mmm(series.cpu).c_str(), mmm(series.faults).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = KELVANORE_BINARY;
    const std::optional<std::string> other = argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt;
    const fs::path root = fs::temp_directory_path() / ("kelvanore-bench-startup-" + std::to_string(getpid()));
    fs::create_directories(root);

    std::printf("shared libraries loaded by the reply: this build %d", loaded_libraries(program, root));
    if (other) std::printf(", %s %d", other->c_str(), loaded_libraries(*other, root));
    std::printf(", /bin/echo %d\n", loaded_libraries("/bin/echo", root));
    std::printf("threads started by invoke settings_get: this build %d", threads_started({program, "invoke", "settings_get"}, root));
    if (other) std::printf(", %s %d", other->c_str(), threads_started({*other, "invoke", "settings_get"}, root));
    std::printf(", /bin/echo %d\n", threads_started({"/bin/echo", "{}"}, root));

    Series ours;
    Series theirs;
    Series bare;
    Series later;
    bool same_bytes = true;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        auto s = start({program, "invoke", "settings_get"}, fresh_folders(root, i), false);
        if (!s || s->status != 0 || s->reply.empty()) {
            ++failures;
            continue;
        }
        ours.add(*s);
        if (other) {
            auto o = start({*other, "invoke", "settings_get"}, fresh_folders(root, i), false);
            if (!o || o->status != 0) {
                ++failures;
                continue;
            }
            theirs.add(*o);
            // The folders differ only in the start's number, which both replies name alike.
            if (o->reply != s->reply) same_bytes = false;
        }
        auto b = start({"/bin/echo", "{}"}, {}, false);
        if (b) bare.add(*b);
        // A later start: the folders of the first, whose settings.json holds what it would write.
        auto l = start({program, "invoke", "settings_get"}, fresh_folders_again(root, i), false);
        if (l && l->status == 0) later.add(*l);
    }
    fs::remove_all(root);
    if (failures > 0 || ours.reply.empty()) {
        std::printf("%d of %d starts failed\n", failures, rounds);
        return 1;
    }
    std::printf("%d starts each, taken in turn\n", rounds);
    print_figures("invoke settings_get (this build)", ours);
    if (other) {
        print_figures("invoke settings_get (other)", theirs);
        std::printf("reply bytes: %s\n", same_bytes ? "identical" : "DIFFERENT");
    }
    if (!later.reply.empty()) print_figures("later start (this build)", later);
    if (!bare.reply.empty()) print_figures("/bin/echo (bare binary)", bare);
    return 0;
}

}  // namespace kv::bench::startup
