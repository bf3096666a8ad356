#pragma once
// Runs a kelvanore child and kills it with SIGKILL at a state of the file system seen from
// outside: the first entry that appears in a watched folder, or a file of a given name that
// appears in that entry. inotify watches from before the start, so no creation is missed, and
// the kill follows the event at once. Or, exactly, at the entry of its n-th change to the file
// system, seen through ptrace (run_and_kill_at_change), the same point in every run. Header-only;
// shared by the test areas.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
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

// --- Kills at a change of the file system ---------------------------------------------------------

// What a run under run_and_kill_at_change did.
struct ChangeRun {
    int changes = 0;         // changes to the file system that were let through
    bool killed = false;     // killed at the entry of the change asked for, which did not happen
    bool timed_out = false;  // killed at the time limit
    int status = 0;          // the wait status of the child when it ended by itself
};

// Whether the system call stopped at is a change to the file system: a creation (of a file, an
// unnamed file, a folder, a link, a node), a removal, a rename, a truncation, a mode or an
// extended attribute set or taken off. Writes of data are not counted.
inline bool is_file_system_change(const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    const auto changes_by_flags = [](unsigned long long flags) {
        return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    };
    switch (nr) {
#ifdef SYS_open
        case SYS_open: return changes_by_flags(info.entry.args[1]);
#endif
        case SYS_openat: return changes_by_flags(info.entry.args[2]);
#ifdef SYS_creat
        case SYS_creat:
#endif
#ifdef SYS_mkdir
        case SYS_mkdir:
#endif
#ifdef SYS_mknod
        case SYS_mknod:
#endif
#ifdef SYS_unlink
        case SYS_unlink:
#endif
#ifdef SYS_rmdir
        case SYS_rmdir:
#endif
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_link
        case SYS_link:
#endif
#ifdef SYS_symlink
        case SYS_symlink:
#endif
#ifdef SYS_chmod
        case SYS_chmod:
#endif
        case SYS_mkdirat: case SYS_mknodat: case SYS_unlinkat: case SYS_renameat: case SYS_renameat2:
        case SYS_linkat: case SYS_symlinkat: case SYS_setxattr: case SYS_lsetxattr: case SYS_fsetxattr:
        case SYS_removexattr: case SYS_lremovexattr: case SYS_fremovexattr: case SYS_fchmod: case SYS_fchmodat:
        case SYS_truncate: case SYS_ftruncate:
            return true;
        default:
            return false;
    }
}

namespace kill_at_detail {

inline void on_alarm(int) {}

// The tracer, in a process of its own: runs `body` in a child that it traces with every thread
// and process the child starts, lets `nth` - 1 changes through and kills them all at the entry
// of the n-th (never when `nth` is 0). Ends with _exit.
[[noreturn]] inline void trace(const std::function<void()>& body, int nth, std::chrono::seconds limit, int report) {
    const pid_t child = ::fork();
    if (child < 0) ::_exit(2);
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    ChangeRun run;
    int status = 0;
    if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) ::_exit(3);
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) ::_exit(4);
    // An alarm ends each wait in time for the limit to be checked.
    struct sigaction alarm_action {};
    alarm_action.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &alarm_action, nullptr);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::set<pid_t> live{child};
    std::set<pid_t> started{child};  // those whose first stop (a SIGSTOP) was seen
    bool ending = false;
    auto kill_all = [&] {
        ending = true;
        for (const pid_t t : live) ::kill(t, SIGKILL);
    };
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (;;) {
        ::alarm(1);
        const pid_t t = ::waitpid(-1, &status, __WALL);
        ::alarm(0);
        if (t < 0) {
            if (errno != EINTR) break;  // ECHILD: nothing left to trace
            if (!ending && std::chrono::steady_clock::now() > give_up) {
                run.timed_out = true;
                kill_all();
            }
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            live.erase(t);
            if (t == child) run.status = status;
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        live.insert(t);
        if (ending) {
            ::kill(t, SIGKILL);
            continue;
        }
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        int inject = 0;
        if (!started.count(t)) {
            // A new thread or process, attached by the kernel: its first stop is a SIGSTOP.
            started.insert(t);
            if (sig != SIGSTOP) inject = sig;
        } else if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info {};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && is_file_system_change(info)) {
                if (run.changes + 1 == nth) {
                    run.killed = true;
                    kill_all();
                    continue;
                }
                ++run.changes;
            }
        } else if (event != 0) {
            if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
                unsigned long made = 0;
                if (::ptrace(PTRACE_GETEVENTMSG, t, nullptr, &made) == 0) live.insert(static_cast<pid_t>(made));
            }
        } else if (sig != SIGTRAP) {
            inject = sig;  // a signal on its way to the child: delivered
        }
        ::ptrace(PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
    }
    const ssize_t written = ::write(report, &run, sizeof run);
    ::_exit(written == static_cast<ssize_t>(sizeof run) ? 0 : 5);
}

}  // namespace kill_at_detail

// Runs `body` in a child process (a fork of this one, which ends when `body` returns) and kills
// it with SIGKILL at the entry of its `nth` change to the file system (is_file_system_change;
// counted from 1, in every thread and every process it starts), so that the changes before it
// are made and that one is not; the processes it started are killed with it. With `nth` 0 it is
// never killed: the run counts the changes, so that a test can choose its kill points among them.
// Gives up, killing them all, after `limit`.
inline ChangeRun run_and_kill_at_change(const std::function<void()>& body, int nth,
                                        std::chrono::seconds limit = std::chrono::seconds(180)) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t tracer = ::fork();
    if (tracer < 0) throw std::runtime_error("fork failed");
    if (tracer == 0) {
        ::close(report[0]);
        kill_at_detail::trace(body, nth, limit, report[1]);
    }
    ::close(report[1]);
    ChangeRun run;
    std::size_t have = 0;
    while (have < sizeof run) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&run) + have, sizeof run - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
    }
    if (have != sizeof run) {
        throw std::runtime_error("the tracer failed (status " + std::to_string(status) + ")");
    }
    return run;
}

// The same for the kelvanore program with `args` and the environment `env` (PATH and the
// sanitizers' options added as for run_program; a sanitizer's leak check, which cannot run under
// a tracer, off), its standard output written to `out` when given, its other outputs thrown away.
inline ChangeRun run_program_and_kill_at_change(const std::vector<std::string>& args, const Environment& env, int nth,
                                                const std::filesystem::path& out = {},
                                                std::chrono::seconds limit = std::chrono::seconds(180)) {
    Environment traced = env;
    const char* asan = std::getenv("ASAN_OPTIONS");
    traced["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    ChildCommand command(args, {});
    command.env_text.clear();
    if (const char* path = std::getenv("PATH")) command.env_text.push_back(std::string("PATH=") + path);
    for (const char* name : {"UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) command.env_text.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [name, value] : traced) {
        if (value) command.env_text.push_back(name + "=" + *value);
    }
    command.envp.clear();
    for (std::string& e : command.env_text) command.envp.push_back(e.data());
    command.envp.push_back(nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int out_fd = out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (null_in < 0 || null_out < 0 || (!out.empty() && out_fd < 0)) throw std::runtime_error("cannot open the outputs");
    ChangeRun run = run_and_kill_at_change(
        [&] {
            ::dup2(null_in, 0);
            ::dup2(out_fd >= 0 ? out_fd : null_out, 1);
            ::dup2(null_out, 2);
            ::execve(command.argv[0], command.argv.data(), command.envp.data());
            ::_exit(127);
        },
        nth, limit);
    ::close(null_in);
    ::close(null_out);
    if (out_fd >= 0) ::close(out_fd);
    return run;
}

// The kill points a seed picks among a run's `changes`: `count` of them (all when there are no
// more), from 1 to `changes`, always the first and the last among them, in ascending order.
inline std::vector<int> kill_points(std::uint64_t seed, int changes, int count) {
    if (changes <= 0 || count <= 0) return {};
    std::set<int> points{1, changes};
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    while (static_cast<int>(points.size()) < std::min(count, changes)) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        points.insert(1 + static_cast<int>(state % static_cast<std::uint64_t>(changes)));
    }
    return {points.begin(), points.end()};
}

}  // namespace kv::test
