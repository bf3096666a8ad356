#pragma once
// A `kelvanore --bridge` child whose threads a tracer holds at a chosen moment of its work, so
// that a test acts (a second writer's save, say) while the program stands inside a job, and then
// lets it go on. The moments are counted as kill_at.hpp counts its kill points: the n-th change
// to the file system (is_file_system_change) from the moment the hold is armed, the n-th start of
// a git child, or the n-th opening of a YAML file for reading; a fixed n gives the same point of
// the same job in every run, as far as the job's own threads keep their order. The thread that
// makes the call is stopped at its entry (the call not yet made) and everything else runs on; the
// tracer reports the call and the paths it names. Only the calls that can be held stop the
// program (a seccomp filter passes the others straight through), so the program runs at nearly
// its own speed. Header-only; shared by the test areas.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kill_at.hpp"
#include "support/program.hpp"

namespace kv::test {

// What a hold waits for.
enum class HoldKind : int {
    change = 1,     // a change to the file system made by the program itself (not by its children)
    git_start = 2,  // the start of a git child (held at its exec, before git runs)
    yaml_read = 3,  // an opening of a ".yaml" file for reading by the program itself
};

// A held call, as the tracer saw it.
struct Held {
    HoldKind kind = HoldKind::change;
    int count = 0;      // the calls of its kind since the hold was armed, this one included
    pid_t thread = 0;
    long call = 0;      // the system call's number (0 for a git start)
    std::vector<std::filesystem::path> paths;  // the paths the call names, absolute as far as known
};

namespace hold_at_detail {

// Test to tracer.
struct Control {
    int op = 0;  // 1 arm, 2 go, 3 disarm
    int kind = 0;
    int nth = 0;
};
constexpr int op_arm = 1, op_go = 2, op_disarm = 3;

// Tracer to test: a header and the paths' bytes, in one write of less than PIPE_BUF.
struct ReportHead {
    int type = 0;  // 1 held, 2 the program ended
    int kind = 0;
    int count = 0;
    int thread = 0;
    long call = 0;
    int lengths[2] = {0, 0};
};
constexpr int report_held = 1, report_ended = 2, report_started = 3;
constexpr std::size_t report_path_bytes = 1800;

inline bool is_yaml_read(const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    unsigned long long flags = 0;
    if (nr == SYS_openat) flags = info.entry.args[2];
#ifdef SYS_open
    else if (nr == SYS_open) flags = info.entry.args[1];
#endif
    else return false;
    return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC | O_DIRECTORY)) == 0 &&
           (flags & O_TMPFILE) != O_TMPFILE;
}

// The system calls the filter passes to the tracer: every change is_file_system_change knows,
// the openings among them (for the reads).
inline std::vector<long> traced_calls() { return file_system_change_calls(); }

// Installs the filter in the child before its exec: the traced calls stop for the tracer, the
// others run. False when the system refuses it (the tracer then stops at every call).
inline bool install_filter() {
#if defined(__x86_64__)
    const std::vector<long> calls = traced_calls();
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // To the TRACE return when equal: it stands after the rest of the list and the ALLOW.
        const auto to_trace = static_cast<unsigned char>(calls.size() - i);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]), to_trace, 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
#else
    return false;
#endif
}

// A text of the tracee's memory at `address`, up to its NUL (at most `limit` bytes).
inline std::string read_text(pid_t thread, unsigned long long address, std::size_t limit = 4096) {
    std::string out;
    char chunk[256];
    while (address != 0 && out.size() < limit) {
        // Never across a page's end, which may be the end of what is mapped.
        const std::size_t in_page = 4096 - (address % 4096);
        const std::size_t want = std::min(sizeof chunk, in_page);
        iovec local{chunk, want};
        iovec remote{reinterpret_cast<void*>(address), want};
        const ssize_t n = ::process_vm_readv(thread, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
        if (end != nullptr) {
            out.append(chunk, static_cast<std::size_t>(end - chunk));
            return out;
        }
        out.append(chunk, static_cast<std::size_t>(n));
        address += static_cast<unsigned long long>(n);
    }
    return out;
}

inline std::filesystem::path link_target(const std::string& link) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    return ec ? std::filesystem::path() : target;
}

// A path argument resolved against its folder descriptor (AT_FDCWD: the thread's folder).
inline std::filesystem::path at_path(pid_t thread, long long dirfd, unsigned long long address) {
    const std::string text = read_text(thread, address);
    if (!text.empty() && text.front() == '/') return text;
    const std::string proc = "/proc/" + std::to_string(thread);
    const std::filesystem::path base =
        static_cast<int>(dirfd) == AT_FDCWD ? link_target(proc + "/cwd") : link_target(proc + "/fd/" + std::to_string(static_cast<int>(dirfd)));
    return text.empty() ? base : base / text;
}

inline std::filesystem::path fd_path(pid_t thread, unsigned long long fd) {
    return link_target("/proc/" + std::to_string(thread) + "/fd/" + std::to_string(static_cast<int>(fd)));
}

// The paths a traced call names.
inline std::vector<std::filesystem::path> call_paths(pid_t thread, const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    const auto& a = info.entry.args;
    const auto cwd = static_cast<long long>(AT_FDCWD);
    const auto signed_arg = [](unsigned long long v) { return static_cast<long long>(static_cast<int>(v)); };
    switch (nr) {
        case SYS_openat: case SYS_mkdirat: case SYS_mknodat: case SYS_unlinkat: case SYS_fchmodat:
            return {at_path(thread, signed_arg(a[0]), a[1])};
        case SYS_renameat: case SYS_renameat2: case SYS_linkat:
            return {at_path(thread, signed_arg(a[0]), a[1]), at_path(thread, signed_arg(a[2]), a[3])};
        case SYS_symlinkat: return {at_path(thread, signed_arg(a[1]), a[2])};
        case SYS_setxattr: case SYS_lsetxattr: case SYS_removexattr: case SYS_lremovexattr: case SYS_truncate:
            return {at_path(thread, cwd, a[0])};
        case SYS_fsetxattr: case SYS_fremovexattr: case SYS_fchmod: case SYS_ftruncate:
            return {fd_path(thread, a[0])};
#ifdef SYS_open
        case SYS_open:
#endif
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
#ifdef SYS_chmod
        case SYS_chmod:
#endif
            return {at_path(thread, cwd, a[0])};
#ifdef SYS_rename
        case SYS_rename:
#endif
#ifdef SYS_link
        case SYS_link:
#endif
#if defined(SYS_rename) || defined(SYS_link)
            return {at_path(thread, cwd, a[0]), at_path(thread, cwd, a[1])};
#endif
#ifdef SYS_symlink
        case SYS_symlink: return {at_path(thread, cwd, a[1])};
#endif
        default: return {};
    }
}

inline bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The tracer, in a process of its own (a fork of the test): starts the program with `command`,
// its standard input and output on `in` and `out`, its errors into `errors`, and traces it with
// every thread and process it starts until they have all ended. Ends with _exit.
[[noreturn]] inline void trace(ChildCommand& command, int in, int out, int errors, int control, int report,
                               Control first) {
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    int filtered_pipe[2];
    if (signals < 0 || ::pipe2(filtered_pipe, O_CLOEXEC) != 0) ::_exit(2);
    const pid_t program = ::fork();
    if (program < 0) ::_exit(2);
    if (program == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(errors, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const char filtered = install_filter() ? 1 : 0;
        static_cast<void>(::write(filtered_pipe[1], &filtered, 1));
        ::raise(SIGSTOP);
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    ::close(filtered_pipe[1]);
    ::close(in);
    ::close(out);
    ::close(errors);
    char filtered = 0;
    if (::read(filtered_pipe[0], &filtered, 1) != 1) filtered = 0;
    ::close(filtered_pipe[0]);
    int status = 0;
    if (::waitpid(program, &status, __WALL) != program || !WIFSTOPPED(status)) ::_exit(3);
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (filtered) options |= PTRACE_O_TRACESECCOMP;
    if (::ptrace(PTRACE_SETOPTIONS, program, nullptr, reinterpret_cast<void*>(options)) != 0) ::_exit(4);
    // With the filter, a thread runs freely between the calls it passes here; without it, it
    // stops at the entry and the exit of every call.
    const auto resume = [&](pid_t t, int inject) {
        ::ptrace(filtered ? PTRACE_CONT : PTRACE_SYSCALL, t, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
    };
    ::fcntl(control, F_SETFL, ::fcntl(control, F_GETFL) | O_NONBLOCK);

    std::set<pid_t> live{program};
    std::set<pid_t> started{program};
    std::optional<Control> armed;
    if (first.op == op_arm) armed = first;
    int counted = 0;
    std::optional<pid_t> held;
    bool go_asked = false;

    const auto read_control = [&] {
        Control c;
        for (;;) {
            const ssize_t n = ::read(control, &c, sizeof c);
            if (n != static_cast<ssize_t>(sizeof c)) return;
            if (c.op == op_arm) {
                armed = c;
                counted = 0;
            } else if (c.op == op_disarm) {
                armed.reset();
            } else if (c.op == op_go) {
                go_asked = true;
            }
        }
    };
    const auto report_hold = [&](pid_t t, HoldKind kind, long call, const std::vector<std::filesystem::path>& paths) {
        ReportHead head;
        head.type = report_held;
        head.kind = static_cast<int>(kind);
        head.count = counted;
        head.thread = t;
        head.call = call;
        std::string bytes;
        for (std::size_t i = 0; i < paths.size() && i < 2; ++i) {
            std::string p = paths[i].string().substr(0, report_path_bytes);
            head.lengths[i] = static_cast<int>(p.size());
            bytes += p;
        }
        std::string message(reinterpret_cast<const char*>(&head), sizeof head);
        message += bytes;
        write_all(report, message.data(), message.size());
    };
    // A number of the status of `t` ("Tgid", "PPid").
    const auto status_number = [](pid_t t, std::string_view field) {
        std::ifstream in("/proc/" + std::to_string(t) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
                return std::stol(line.substr(field.size() + 1));
            }
        }
        return -1L;
    };
    // Whether `t` is one of the program's own threads (not a child process of it).
    const auto own = [&](pid_t t) { return status_number(t, "Tgid") == program; };
    // At the entry of a traced call: true when the call is held.
    const auto at_call = [&](pid_t t, const __ptrace_syscall_info& info) {
        read_control();
        if (!armed || held) return false;
        const auto kind = static_cast<HoldKind>(armed->kind);
        const bool matches = (kind == HoldKind::change && is_file_system_change(info)) ||
                             (kind == HoldKind::yaml_read && is_yaml_read(info));
        if (!matches || !own(t)) return false;
        std::vector<std::filesystem::path> paths = call_paths(t, info);
        if (kind == HoldKind::yaml_read && (paths.empty() || paths.front().extension() != ".yaml")) return false;
        if (++counted < armed->nth) return false;
        armed.reset();
        held = t;
        go_asked = false;
        report_hold(t, kind, static_cast<long>(info.entry.nr), paths);
        return true;
    };
    const auto at_exec = [&](pid_t t) {
        read_control();
        if (!armed || held || static_cast<HoldKind>(armed->kind) != HoldKind::git_start) return false;
        // git started by the program itself, not what git starts of its own.
        if (status_number(t, "PPid") != program) return false;
        if (link_target("/proc/" + std::to_string(t) + "/exe").filename() != "git") return false;
        if (++counted < armed->nth) return false;
        armed.reset();
        held = t;
        go_asked = false;
        report_hold(t, HoldKind::git_start, 0, {link_target("/proc/" + std::to_string(t) + "/cwd")});
        return true;
    };
    const auto handle = [&](pid_t t, int st) {
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            live.erase(t);
            if (held == t) held.reset();
            return;
        }
        if (!WIFSTOPPED(st)) return;
        live.insert(t);
        const int sig = WSTOPSIG(st);
        const int event = st >> 16;
        int inject = 0;
        if (!started.count(t)) {
            // A new thread or process, attached by the kernel: its first stop is a SIGSTOP.
            started.insert(t);
            if (sig != SIGSTOP) inject = sig;
        } else if (event == PTRACE_EVENT_SECCOMP || sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            const bool entry = ::ptrace(PTRACE_GET_SYSCALL_INFO, t, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                               (info.op == PTRACE_SYSCALL_INFO_SECCOMP || info.op == PTRACE_SYSCALL_INFO_ENTRY);
            if (entry && at_call(t, info)) return;
        } else if (event == PTRACE_EVENT_EXEC) {
            if (at_exec(t)) return;
        } else if (event != 0) {
            if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
                unsigned long made = 0;
                if (::ptrace(PTRACE_GETEVENTMSG, t, nullptr, &made) == 0) live.insert(static_cast<pid_t>(made));
            }
        } else if (sig != SIGTRAP) {
            inject = sig;  // a signal on its way to the program: delivered
        }
        resume(t, inject);
    };

    {
        ReportHead head;
        head.type = report_started;
        head.thread = program;
        write_all(report, &head, sizeof head);
    }
    resume(program, 0);
    while (!live.empty()) {
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        for (;;) {
            const pid_t t = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (t <= 0) {
                if (t < 0 && errno == ECHILD) live.clear();
                break;
            }
            handle(t, status);
        }
        read_control();
        if (held && go_asked) {
            const pid_t t = *held;
            held.reset();
            go_asked = false;
            resume(t, 0);
            continue;
        }
        if (live.empty()) break;
        pollfd fds[2] = {{signals, POLLIN, 0}, {control, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        if (fds[1].revents & (POLLHUP | POLLERR)) {
            // The test has gone: so does the program (PTRACE_O_EXITKILL does the rest).
            for (const pid_t t : live) ::kill(t, SIGKILL);
            ::close(control);
            control = -1;
            ::_exit(0);
        }
    }
    ReportHead end;
    end.type = report_ended;
    write_all(report, &end, sizeof end);
    ::_exit(0);
}

}  // namespace hold_at_detail

// The program as a bridge under the tracer: request lines in, reply and event lines out, and the
// holds. A held thread is let go by go(); the destructor ends the program (SIGKILL) and the
// tracer.
class HeldBridge {
public:
    // With `first`, a hold armed before the program starts (its start-up counts).
    explicit HeldBridge(const Environment& env, std::optional<std::pair<HoldKind, int>> first = std::nullopt,
                        const std::filesystem::path& errors_file = {}) {
        ChildCommand command({"--bridge"}, env);
        int in[2], out[2], control[2], report[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const int errors = errors_file.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                               : ::open(errors_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (errors < 0) throw std::runtime_error("cannot open the error output");
        hold_at_detail::Control c;
        if (first) c = {hold_at_detail::op_arm, static_cast<int>(first->first), first->second};
        tracer_ = ::fork();
        if (tracer_ < 0) throw std::runtime_error("fork failed");
        if (tracer_ == 0) {
            ::close(in[1]);
            ::close(out[0]);
            ::close(control[1]);
            ::close(report[0]);
            hold_at_detail::trace(command, in[0], out[1], errors, control[0], report[1], c);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(control[0]);
        ::close(report[1]);
        ::close(errors);
        in_ = in[1];
        out_ = out[0];
        control_ = control[1];
        report_ = report[0];
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~HeldBridge() {
        // The tracer kills what it traces once its control pipe closes.
        if (program_ > 0) ::kill(program_, SIGKILL);
        for (int fd : {in_, out_, control_, report_}) {
            if (fd >= 0) ::close(fd);
        }
        int status = 0;
        while (::waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    HeldBridge(const HeldBridge&) = delete;
    HeldBridge& operator=(const HeldBridge&) = delete;

    void send(int id, const std::string& command, const nlohmann::json& args) {
        const std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
        if (!hold_at_detail::write_all(in_, line.data(), line.size())) throw std::runtime_error("cannot write to the bridge");
    }

    // Holds the program's next thread to make the `nth` call of `kind` counted from the moment
    // the tracer reads this, which is before any call the program makes for a request line sent
    // after it. Replaces an earlier hold that has not come.
    void arm(HoldKind kind, int nth) { control({hold_at_detail::op_arm, static_cast<int>(kind), nth}); }
    void disarm() { control({hold_at_detail::op_disarm, 0, 0}); }
    // Lets the held thread go on.
    void go() { control({hold_at_detail::op_go, 0, 0}); }

    // What came first: a hold, or a line of the program (a reply or an event), within `limit`;
    // nothing when neither did (or the program ended).
    using Next = std::variant<Held, nlohmann::json>;
    std::optional<Next> next(std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto line = buffered_line()) return Next(std::move(*line));
            if (!holds_.empty()) {
                Held held = std::move(holds_.front());
                holds_.erase(holds_.begin());
                return Next(std::move(held));
            }
            if (auto held = buffered_hold()) return Next(std::move(*held));
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (out_closed_ && report_closed_)) return std::nullopt;
            pollfd fds[2] = {{out_closed_ ? -1 : out_, POLLIN, 0}, {report_closed_ ? -1 : report_, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            char chunk[8192];
            if (fds[0].revents) {
                const ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n <= 0) out_closed_ = true;
                else out_buffer_.append(chunk, static_cast<std::size_t>(n));
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(report_, chunk, sizeof chunk);
                if (n <= 0) report_closed_ = true;
                else report_buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

    // The next line of the program (holds met on the way are kept for next()).
    std::optional<nlohmann::json> next_line(std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto line = buffered_line()) return line;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_closed_) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[8192];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) out_closed_ = true;
            else out_buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The program's process id.
    pid_t program_pid() {
        while (program_ == 0 && !report_closed_) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char chunk[8192];
            const ssize_t n = ::read(report_, chunk, sizeof chunk);
            if (n <= 0) report_closed_ = true;
            else report_buffer_.append(chunk, static_cast<std::size_t>(n));
            if (auto held = buffered_hold()) holds_.push_back(std::move(*held));
        }
        return program_;
    }

private:
    void control(const hold_at_detail::Control& c) {
        if (!hold_at_detail::write_all(control_, &c, sizeof c)) throw std::runtime_error("the tracer has gone");
    }

    std::optional<nlohmann::json> buffered_line() {
        const auto end = out_buffer_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = out_buffer_.substr(0, end);
        out_buffer_.erase(0, end + 1);
        return nlohmann::json::parse(line, nullptr, false);
    }

    std::optional<Held> buffered_hold() {
        using Head = hold_at_detail::ReportHead;
        while (report_buffer_.size() >= sizeof(Head)) {
            Head head;
            std::memcpy(&head, report_buffer_.data(), sizeof head);
            const std::size_t size = sizeof head + static_cast<std::size_t>(head.lengths[0] + head.lengths[1]);
            if (report_buffer_.size() < size) return std::nullopt;
            Held held;
            held.kind = static_cast<HoldKind>(head.kind);
            held.count = head.count;
            held.thread = head.thread;
            held.call = head.call;
            std::size_t at = sizeof head;
            for (int length : head.lengths) {
                if (length > 0) held.paths.emplace_back(report_buffer_.substr(at, static_cast<std::size_t>(length)));
                at += static_cast<std::size_t>(length);
            }
            report_buffer_.erase(0, size);
            if (head.type == hold_at_detail::report_started) program_ = head.thread;
            if (head.type == hold_at_detail::report_held) return held;
        }
        return std::nullopt;
    }

    pid_t tracer_ = 0;
    pid_t program_ = 0;
    std::vector<Held> holds_;  // met while looking for the program's pid
    int in_ = -1, out_ = -1, control_ = -1, report_ = -1;
    bool out_closed_ = false, report_closed_ = false;
    std::string out_buffer_, report_buffer_;
};

// Whether every thread of process `pid` sleeps and none has run for a few looks in a row: the
// process waits for something outside it (a lock another holds, a child, a peer). Looks a few
// times a millisecond apart; false as soon as one thread runs.
inline bool process_waits(pid_t pid, int looks = 4) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    long last = -1;
    for (int look = 0; look < looks; ++look) {
        long switches = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("State:")) {
                    const char state = line.size() > 7 ? line[7] : '?';
                    if (state == 'R' || state == 'D') return false;
                } else if (line.find("ctxt_switches:") != std::string::npos) {
                    switches += std::stol(line.substr(line.find(':') + 1));
                }
            }
        }
        if (ec) return false;
        if (last >= 0 && switches != last) return false;
        last = switches;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kv::test
