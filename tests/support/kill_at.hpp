#pragma once
// Runs a kelvanore child and kills it with SIGKILL at a state of the file system seen from
// outside: the first entry that appears in a watched folder, or a file of a given name that
// appears in that entry. inotify watches from before the start, so no creation is missed, and
// the kill follows the event at once. Header-only; shared by the test areas.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/program.hpp"

namespace kv::test {

// Where to kill: at the first entry made directly in `folder` whose name starts with `prefix`;
// with `inside`, only once a file of that name is made directly in that entry (a folder).
struct KillPoint {
    std::filesystem::path folder;
    std::string prefix;
    std::optional<std::string> inside;
};

struct KilledRun {
    bool killed = false;           // the kill came while the child still ran
    std::filesystem::path entry;   // the entry of `folder` that was seen, empty when none
};

// Runs `program` with `args` and the environment `env` (PATH added), its outputs thrown away.
// Gives up, killing the child, when it has neither ended nor reached the point after `limit`.
inline KilledRun run_and_kill_at(const std::string& program, const std::vector<std::string>& args,
                                 const Environment& env, const KillPoint& at,
                                 std::chrono::seconds limit = std::chrono::seconds(180)) {
    const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify < 0) throw std::runtime_error("inotify_init1 failed");
    constexpr std::uint32_t made = IN_CREATE | IN_MOVED_TO;
    const int top = inotify_add_watch(notify, at.folder.c_str(), made | IN_ONLYDIR);
    if (top < 0) throw std::runtime_error("cannot watch " + at.folder.string());

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    if (const char* path = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : env) {
        if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        close(notify);
        throw std::runtime_error("cannot start " + program);
    }

    KilledRun run;
    int inner = -1;
    bool reached = false;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[64 * 1024];
    int status = 0;
    bool ended = false;
    while (!reached && std::chrono::steady_clock::now() < give_up) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        pollfd p{notify, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(notify, buffer, sizeof buffer);
        for (ssize_t at_byte = 0; n > 0 && at_byte < n && !reached;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at_byte);
            at_byte += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->len == 0) continue;
            const std::string name = e->name;
            if (e->wd == top && run.entry.empty() && name.starts_with(at.prefix)) {
                run.entry = at.folder / name;
                if (!at.inside) {
                    reached = true;
                    break;
                }
                inner = inotify_add_watch(notify, run.entry.c_str(), made | IN_ONLYDIR);
                struct stat st {};
                if (::stat((run.entry / *at.inside).c_str(), &st) == 0) reached = true;
            } else if (inner >= 0 && e->wd == inner && name == *at.inside) {
                reached = true;
            }
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        run.killed = reached && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    close(notify);
    return run;
}

}  // namespace kv::test
