// Start-up to the first reply: starts `kelvanore invoke settings_get` again and again (fresh
// configuration and data folders each time, so every start writes its settings as a first start
// does) and times each start from the spawn to the end of its reply line and to its exit, beside
// a bare binary (/bin/echo, libc only) started the same way in the same rounds. Prints the shared
// libraries the program has loaded by its reply (the dynamic loader's own count, LD_DEBUG=files)
// and min/median/max of each. With a second program named (`bench_startup OTHER_BINARY`, for
// instance the build before a change), that one is started in the same rounds too and its reply
// bytes are compared with ours.
// Run it under `taskset -c 2,3` (or 0,1) for the two-core figures.

#include <fcntl.h>
#include <spawn.h>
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

namespace fs = std::filesystem;

namespace {

constexpr int rounds = 15;

struct Start {
    double reply_ms = 0;
    double exit_ms = 0;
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
    waitpid(pid, &s.status, 0);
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

struct Series {
    std::vector<double> reply;
    std::vector<double> exit;
};

void print_figures(const char* name, Series series) {
    const auto mmm = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "%7.1f %7.1f %7.1f", v.front(), v[v.size() / 2], v.back());
        return std::string(text);
    };
    std::printf("%-34s reply ms min/median/max %s   exit ms %s\n", name, mmm(series.reply).c_str(), mmm(series.exit).c_str());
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

    Series ours;
    Series theirs;
    Series bare;
    bool same_bytes = true;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        auto s = start({program, "invoke", "settings_get"}, fresh_folders(root, i), false);
        if (!s || s->status != 0 || s->reply.empty()) {
            ++failures;
            continue;
        }
        ours.reply.push_back(s->reply_ms);
        ours.exit.push_back(s->exit_ms);
        if (other) {
            auto o = start({*other, "invoke", "settings_get"}, fresh_folders(root, i), false);
            if (!o || o->status != 0) {
                ++failures;
                continue;
            }
            theirs.reply.push_back(o->reply_ms);
            theirs.exit.push_back(o->exit_ms);
            // The folders differ only in the start's number, which both replies name alike.
            if (o->reply != s->reply) same_bytes = false;
        }
        auto b = start({"/bin/echo", "{}"}, {}, false);
        if (b) {
            bare.reply.push_back(b->reply_ms);
            bare.exit.push_back(b->exit_ms);
        }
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
    if (!bare.reply.empty()) print_figures("/bin/echo (bare binary)", bare);
    return 0;
}
