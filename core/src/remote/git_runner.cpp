#include "remote/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/app_error.hpp"
#include "base/owned_fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "model/request_path.hpp"

extern char** environ;

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::OwnedFd;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = OwnedFd(fds[0]);
    write_end = OwnedFd(fds[1]);
    return true;
}

// Writes to a pipe whose reader may be gone must not end the program: SIGPIPE is held back for
// this thread while the child runs, and one that came is taken away before returning.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

// A started child: its pid and its process group.
struct ChildIds {
    pid_t pid = -1;
    pid_t group = -1;
};

// Kills the child's process group and reaps the child.
void kill_and_reap(const ChildIds& child) {
    ::kill(-child.group, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : settings) {
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
        }
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [name, value] : settings) out.push_back(name + "=" + value);
    return out;
}

// Where a program named without a folder is found on the search path. The answer is kept while
// PATH stays the same, so that each child starts with one exec instead of one per folder of the
// search path; a change of PATH (or a program that vanished) looks it up again. As the shell's
// search does, a file of that name that cannot be executed is passed over for one further on; when
// no folder holds one that can, the answer is why not: EACCES when such a file was there (or a
// folder could not be searched), ENOENT only when none was.
class ProgramPaths {
public:
    struct Found {
        std::optional<std::string> path;
        int error = ENOENT;  // without a path
    };
    Found find(const std::string& name) {
        const char* env = std::getenv("PATH");
        const std::string path = env != nullptr ? env : "/usr/local/bin:/bin:/usr/bin";
        std::lock_guard lock(mutex_);
        if (path != path_) {
            path_ = path;
            found_.clear();
        }
        if (auto it = found_.find(name); it != found_.end()) return Found{it->second, 0};
        Found out;
        std::string_view rest = path_;
        for (;;) {
            const std::size_t end = std::min(rest.find(':'), rest.size());
            const std::string folder(rest.substr(0, end));
            const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                    out.path = candidate;
                    break;
                }
                out.error = EACCES;
            } else if (errno == EACCES) {
                out.error = EACCES;
            }
            if (end == rest.size()) break;
            rest.remove_prefix(end + 1);
        }
        // Only a found program is kept: a missing one is looked for again next time.
        if (out.path) {
            out.error = 0;
            found_.emplace(name, *out.path);
        }
        return out;
    }
    void forget(const std::string& name) {
        std::lock_guard lock(mutex_);
        found_.erase(name);
    }

private:
    std::mutex mutex_;
    std::string path_;
    std::unordered_map<std::string, std::string> found_;
};

ProgramPaths& program_paths() {
    static ProgramPaths paths;
    return paths;
}

// The descriptors that become a child's standard input, output and error.
struct ChildFds {
    int in, out, err;
};

// What the child of start_child needs between its start and its exec, all of it prepared
// before the start: the child shares the program's memory and writes none of it.
struct ChildStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    ChildFds fds;
    pid_t parent;
    int report;   // the write end of the pipe that carries a failed start's errno
    pid_t group;  // the process group to join (its guard's), or 0 for one of its own
};

// A signal's action as the kernel's rt_sigaction takes it. Only the handler, the first member
// on every architecture this builds for, is read; all zeros is the default action with nothing
// masked.
struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void (*restorer)();
    unsigned long mask[2];
};

// A failed start of the child of start_child: its errno on the report pipe, and its end.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_start_failed(int report, int error) {
    static_cast<void>(::syscall(SYS_write, report, &error, sizeof error));
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The child's side of start_child, between its start and its exec. It runs on a stack of its
// own in the program's memory while the starting thread waits (the start is a vfork's: nothing
// of the program's memory is copied, which makes a start several milliseconds cheaper than a
// fork's on a busy machine), so it calls the kernel directly, touches only its own stack and
// `errno`, and is left out of the sanitizers' instrumentation, whose bookkeeping is the
// program's. A failure before the exec is written to the report pipe as its errno.
__attribute__((no_sanitize("address", "undefined"))) int become_program(void* arg) {
    const ChildStart& start = *static_cast<const ChildStart*>(arg);
    // The child ends with the program, however the program ends (a kill -9 included), so that
    // no git goes on changing the workspace or holding its lock files after the program is gone.
    // The signal comes when the thread that started the child ends; that thread waits for the
    // child until it is reaped. A parent that ended before this line is seen as a changed parent.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_start_failed(start.report, errno);
    if (::syscall(SYS_getppid) != start.parent) ::syscall(SYS_exit_group, 127);
    // A group of its own (its guard's, see guard_group), so that a time limit, or the guard
    // when the program ends, kills everything the child started.
    if (::syscall(SYS_setpgid, 0, start.group) != 0) child_start_failed(start.report, errno);
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {start.fds.in, start.fds.out, start.fds.err};
    for (int i = 0; i < 3; ++i) {
        // A descriptor that is its target already keeps it, without its close-on-exec flag.
        if (sources[i] == targets[i]) {
            if (::syscall(SYS_fcntl, targets[i], F_SETFD, 0) != 0) child_start_failed(start.report, errno);
        } else if (::syscall(SYS_dup3, sources[i], targets[i], 0) < 0) {
            child_start_failed(start.report, errno);
        }
    }
    // Every signal is held back from the start on (the starting thread blocked them all), so no
    // handler of the program runs here: each handled signal goes back to its default action
    // before the mask is emptied. The program ignores SIGPIPE; its children get the default
    // action back, and other ignored signals stay ignored, as they would across a fork and exec.
    const KernelSigaction default_action{};
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        const bool handled = old.handler != reinterpret_cast<void*>(SIG_DFL) && old.handler != reinterpret_cast<void*>(SIG_IGN);
        if (handled || sig == SIGPIPE) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    }
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    ::syscall(SYS_execve, start.program, start.argv, start.envp);
    child_start_failed(start.report, errno);
    return 127;
}

// The stack that the child of start_child runs on until its exec.
constexpr std::size_t child_stack_size = 64 * 1024;

// ThreadSanitizer keeps its books in the program's memory at every function entry, the child's
// too: under it a child that shared that memory would write into them, so it is forked instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool child_by_fork = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool child_by_fork = true;
#else
constexpr bool child_by_fork = false;
#endif
#else
constexpr bool child_by_fork = false;
#endif

// A system call that leaves errno alone: its result, or the negated error. The guard below runs
// beside the thread that started it, with that thread's thread-local storage: it must not write
// errno, which the libc's wrappers do when a call fails.
#if defined(__x86_64__)
constexpr bool raw_syscalls = true;
__attribute__((always_inline)) inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(result) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
constexpr bool raw_syscalls = true;
__attribute__((always_inline)) inline long raw_syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
constexpr bool raw_syscalls = false;
inline long raw_syscall(long, long = 0, long = 0, long = 0, long = 0) { return -ENOSYS; }
#endif

// The guard of a child's process group. The child's parent-death signal ends the child with the
// program, but not what the child starts in turn (git runs hooks, transports, index-pack, a
// maintenance run), which would go on in the workspace after the program is gone. So each child
// has a guard: a process of its own, started before the child, that leads the child's process
// group and waits for the program's end (its own parent-death signal, SIGUSR1, taken while every
// signal is blocked), then kills the whole group, itself included. It runs in the program's
// memory on a stack of its own, like the child before its exec, and calls the kernel directly
// without touching errno; the thread that started it kills it once the child is reaped.
__attribute__((no_sanitize("address", "undefined"))) int guard_group(void* arg) {
    const long parent = reinterpret_cast<long>(arg);
    // Its copies of the program's descriptors go first: a pipe of the child held open here would
    // never end for the program.
    if (raw_syscall(SYS_close_range, 0, ~0U, 0) != 0) {
        // A kernel without close_range: each descriptor below the limit on open ones.
        unsigned long limits[2] = {1024, 1024};
        raw_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(limits));
        const long last = static_cast<long>(limits[0] < (1UL << 20) ? limits[0] : (1UL << 20));
        for (long fd = 0; fd < last; ++fd) raw_syscall(SYS_close, fd);
    }
    if (raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGUSR1) != 0) raw_syscall(SYS_exit_group, 127);
    // A program that ended before the line above is seen as a changed parent.
    if (raw_syscall(SYS_getppid) == parent) {
        unsigned long wanted = 1UL << (SIGUSR1 - 1);
        while (raw_syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wanted), 0, 0, sizeof wanted) != SIGUSR1) {
        }
    }
    raw_syscall(SYS_kill, 0, SIGKILL);
    raw_syscall(SYS_exit_group, 127);
    return 127;
}

constexpr std::size_t guard_stack_size = 16 * 1024;

// A running guard (see guard_group): killed, reaped and its stack let go at the end.
class Guard {
public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { stop(); }

    // Starts the guard as a child of this thread, leading a process group of its own; false when
    // it could not be started (the child then leads its own group, and dies with the program
    // alone). All signals are blocked by the caller.
    bool start(bool by_fork) {
        if (!raw_syscalls && !by_fork) return false;
        const pid_t parent = ::getpid();
        if (by_fork) {
            pid_ = ::fork();
            if (pid_ == 0) guard_group(reinterpret_cast<void*>(static_cast<long>(parent)));
        } else {
            stack_ = ::mmap(nullptr, guard_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (stack_ == MAP_FAILED) {
                stack_ = nullptr;
                return false;
            }
            pid_ = ::clone(guard_group, static_cast<char*>(stack_) + guard_stack_size, CLONE_VM | SIGCHLD,
                           reinterpret_cast<void*>(static_cast<long>(parent)));
        }
        if (pid_ <= 0) {
            pid_ = -1;
            stop();
            return false;
        }
        // Its group exists before the child joins it.
        if (::setpgid(pid_, pid_) != 0) {
            stop();
            return false;
        }
        return true;
    }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (stack_ != nullptr) ::munmap(stack_, guard_stack_size);
        stack_ = nullptr;
    }

private:
    pid_t pid_ = -1;
    void* stack_ = nullptr;
};

// Starts `program` as a child that dies with the program (a parent-death signal set before its
// exec) in a process group that its guard leads (or of its own without one), and `guard`. 0, or
// the errno of the failed start or exec.
int start_child(const std::string& program, char* const* argv, char* const* envp, const ChildFds& fds, ChildIds& ids,
                Guard& guard) {
    OwnedFd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return errno;
    void* stack = nullptr;
    if (!child_by_fork) {
        stack = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) return errno;
    }
    // No signal is taken while the child (or the guard) runs in the program's memory (see
    // become_program).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t group = guard.start(child_by_fork) ? guard.pid() : 0;
    ChildStart start{program.c_str(), argv, envp, fds, ::getpid(), report_w.get(), group};
    pid_t child = -1;
    if (child_by_fork) {
        child = ::fork();
        if (child == 0) become_program(&start);
    } else {
        // The thread waits here until the child has called exec or ended.
        child = ::clone(become_program, static_cast<char*>(stack) + child_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                        &start);
    }
    const int start_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (stack != nullptr) ::munmap(stack, child_stack_size);
    if (child < 0) {
        guard.stop();
        return start_error;
    }
    report_w.reset();
    // The report pipe closed at the exec (close-on-exec) or carries the child's errno.
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report_r.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        guard.stop();
        return error != 0 ? error : ECHILD;
    }
    ids = ChildIds{child, group != 0 ? group : child};
    return 0;
}

base::AppError timed_out() { return base::app_error_new("sync_offline", "git timed out talking to the remote"); }

}  // namespace

namespace {

// The pipes of a child: its standard output and error, and its input (a pipe when there is
// input to write, else the null device).
struct ChildPipes {
    OwnedFd out_r, out_w, err_r, err_w, in_r, in_w;
};

std::optional<RunError> make_child_pipes(bool with_input, ChildPipes& pipes) {
    const auto failed = [] { return RunError{RunError::Kind::start, last_error()}; };
    if (!make_pipe(pipes.out_r, pipes.out_w) || !make_pipe(pipes.err_r, pipes.err_w)) return failed();
    if (with_input) {
        if (!make_pipe(pipes.in_r, pipes.in_w)) return failed();
    } else {
        pipes.in_r = OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!pipes.in_r.is_open()) return failed();
    }
    return std::nullopt;
}

// Starts argv[0] (looked up on the search path when it names no folder) with the environment
// settings on top of the inherited one, and its guard: 0 and the child's ids, or the errno of the
// failed start.
int spawn_program(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment, const ChildFds& fds,
                  ChildIds& ids, Guard& guard) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = environment_with(environment);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const bool bare_name = argv[0].find('/') == std::string::npos;
    ProgramPaths::Found program = bare_name ? program_paths().find(argv[0]) : ProgramPaths::Found{argv[0], 0};
    if (!program.path) return program.error;
    int spawned = start_child(*program.path, args.data(), envp.data(), fds, ids, guard);
    // A program that went away or changed since it was found: the search path decides again.
    if (spawned != 0 && bare_name) {
        program_paths().forget(argv[0]);
        program = program_paths().find(argv[0]);
        spawned = program.path ? start_child(*program.path, args.data(), envp.data(), fds, ids, guard) : program.error;
    }
    return spawned;
}

// Writes the input and reads both outputs of a started child until both are closed: nothing, or
// why the child was killed (and reaped) before that: the deadline passed, a wait failed, an
// output grew past its bound, or the consumer of the standard output refused it.
std::optional<RunError> pump_child(const ChildIds& child, ChildPipes& pipes, Clock::time_point deadline,
                                   const std::optional<std::string>& input, const OutputConsumer* consume,
                                   GitOutcome& outcome) {
    for (int fd : {pipes.out_r.get(), pipes.err_r.get(), pipes.in_w.get()}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    const auto stop = [&child](RunError::Kind kind, std::error_code error = {}) {
        kill_and_reap(child);
        return RunError{kind, error};
    };
    std::size_t written = 0;
    char buffer[65536];
    while (pipes.out_r.is_open() || pipes.err_r.is_open()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return stop(RunError::Kind::timed_out);
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {pipes.out_r.get(), pipes.err_r.get()}) {
            if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (pipes.in_w.is_open()) fds[count++] = pollfd{pipes.in_w.get(), POLLOUT, 0};
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return stop(RunError::Kind::wait, last_error());
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == pipes.in_w.get()) {
                const ssize_t n = ::write(pipes.in_w.get(), input->data() + written, input->size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || n == 0 || written == input->size()) pipes.in_w.reset();
                continue;
            }
            const bool is_out = fds[i].fd == pipes.out_r.get();
            std::string& sink = is_out ? outcome.out : outcome.err;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
                if (is_out && consume != nullptr && !(*consume)(sink, false)) return stop(RunError::Kind::refused);
                if (sink.size() > max_child_output) return stop(RunError::Kind::too_much_output);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                (is_out ? pipes.out_r : pipes.err_r).reset();
            }
        }
    }
    pipes.in_w.reset();
    return std::nullopt;
}

// Waits for a child whose outputs are closed (it may still be running, or a child of its own
// held them) until the deadline: its exit status, or why it was killed and reaped instead.
std::expected<int, RunError> reap_child(const ChildIds& child, Clock::time_point deadline) {
    const pid_t pid = child.pid;
    int status = 0;
    OwnedFd exit_seen;
    bool pidfd_tried = false;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) {
            const std::error_code error = last_error();
            kill_and_reap(child);
            return std::unexpected(RunError{RunError::Kind::wait, error});
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill_and_reap(child);
            return std::unexpected(RunError{RunError::Kind::timed_out, {}});
        }
        // The child's process descriptor turns readable when it ends; without one (an old
        // kernel), a short sleep between looks.
        if (!exit_seen.is_open() && !pidfd_tried) {
            pidfd_tried = true;
            exit_seen = OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        }
        if (exit_seen.is_open()) {
            pollfd fd{exit_seen.get(), POLLIN, 0};
            static_cast<void>(::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000))));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

}  // namespace

std::expected<GitOutcome, RunError> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                                const std::vector<std::pair<std::string, std::string>>& environment,
                                                const std::optional<std::string>& input, const OutputConsumer* consume) {
    SigpipeHeld held;
    ChildPipes pipes;
    if (auto failed = make_child_pipes(input.has_value(), pipes)) return std::unexpected(*failed);
    ChildIds child;
    Guard guard;
    const int spawned =
        spawn_program(argv, environment, ChildFds{pipes.in_r.get(), pipes.out_w.get(), pipes.err_w.get()}, child, guard);
    if (spawned != 0) return std::unexpected(RunError{RunError::Kind::start, std::error_code(spawned, std::generic_category())});
    const auto deadline = Clock::now() + limit;
    pipes.out_w.reset();
    pipes.err_w.reset();
    pipes.in_r.reset();
    GitOutcome outcome;
    if (auto stopped = pump_child(child, pipes, deadline, input, consume, outcome)) return std::unexpected(*stopped);
    auto status = reap_child(child, deadline);
    if (!status) return std::unexpected(status.error());
    outcome.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    // The rest of the output, once the child has ended well.
    if (outcome.success && consume != nullptr && !(*consume)(outcome.out, true)) return std::unexpected(RunError{RunError::Kind::refused, {}});
    return outcome;
}

namespace {

// One git child under a limit, with its input when given: the finished child, or the AppError
// of a failed start, a failed wait or the limit passed.
Result<GitOutcome> run_git_child(const fs::path& root, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                 const std::optional<std::string>& input = std::nullopt,
                                 const OutputConsumer* consume = nullptr,
                                 const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    GitCommand command = git_command(root, args);
    command.environment.insert(command.environment.end(), environment.begin(), environment.end());
    auto outcome = run_program(command.argv, limit, command.environment, input, consume);
    if (!outcome) {
        switch (outcome.error().kind) {
            case RunError::Kind::timed_out: return fail(timed_out());
            case RunError::Kind::too_much_output:
                return fail(cannot_run_git("git wrote too much output"));
            case RunError::Kind::refused: return fail(cannot_run_git("git's output was not taken"));
            default: return fail(git_spawn_error(outcome.error().error));
        }
    }
    return std::move(*outcome);
}

}  // namespace

Result<std::string> run_git(const fs::path& root, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    auto outcome = run_git_child(root, args, limit);
    if (!outcome) return fail(std::move(outcome.error()));
    return classify_git_error(*outcome, args);
}

Result<std::string> git_local_input(const fs::path& root, const std::vector<std::string>& args, std::string input) {
    auto outcome = run_git_child(root, args, git_local_limit, std::move(input));
    if (!outcome) return fail(std::move(outcome.error()));
    return classify_git_error(*outcome, args);
}

Result<std::string> git_local_bytes(const fs::path& root, const std::vector<std::string>& args) {
    auto outcome = run_git_child(root, args, git_local_limit);
    if (!outcome) return fail(std::move(outcome.error()));
    if (!outcome->success) return fail(std::move(classify_git_error(*outcome, args).error()));
    return std::move(outcome->out);
}

Result<std::string> git_local_input_bytes(const fs::path& root, const std::vector<std::string>& args, std::string input,
                                          const std::vector<std::pair<std::string, std::string>>& environment) {
    auto outcome = run_git_child(root, args, git_local_limit, std::move(input), nullptr, environment);
    if (!outcome) return fail(std::move(outcome.error()));
    if (!outcome->success) return fail(std::move(classify_git_error(*outcome, args).error()));
    return std::move(outcome->out);
}

Result<std::vector<std::optional<std::uint64_t>>> git_blob_sizes(const fs::path& root, const std::vector<std::string>& ids) {
    std::vector<std::optional<std::uint64_t>> sizes(ids.size());
    if (ids.empty()) return sizes;
    std::string input;
    for (const std::string& id : ids) {
        input += id;
        input += '\n';
    }
    auto out = git_local_input_bytes(root, {"cat-file", "--batch-check=%(objectsize)"}, std::move(input));
    if (!out) return fail(std::move(out.error()));
    const std::vector<std::string> lines = git_lines(*out);
    for (std::size_t i = 0; i < ids.size() && i < lines.size(); ++i) {
        // "<id> missing" for an object the repository lacks
        const std::string_view line = base::trim_unicode_space(lines[i]);
        std::uint64_t size = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size);
        if (ec == std::errc() && end == line.data() + line.size()) sizes[i] = size;
    }
    return sizes;
}

base::Status git_local_streamed(const fs::path& root, const std::vector<std::string>& args, std::string input,
                                const OutputConsumer& consume) {
    auto outcome = run_git_child(root, args, git_local_limit, std::move(input), &consume);
    if (!outcome) return fail(std::move(outcome.error()));
    if (!outcome->success) return fail(std::move(classify_git_error(*outcome, args).error()));
    return {};
}

Result<std::string> git_local(const fs::path& root, const std::vector<std::string>& args) {
    return run_git(root, args, git_local_limit);
}

Result<std::string> git_remote(const fs::path& root, const std::vector<std::string>& args) {
    return run_git(root, args, git_remote_limit);
}

std::optional<std::string> git_stdout(const fs::path& root, const std::vector<std::string>& args) {
    auto out = git_local(root, args);
    if (!out) return std::nullopt;
    return std::string(base::trim_unicode_space(*out));
}

base::Status git_do(const fs::path& root, const std::vector<std::string>& args) {
    auto out = git_local(root, args);
    if (!out) return fail(std::move(out.error()));
    return {};
}

base::Status git_each(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& paths) {
    const auto one_by_one = [&]() -> base::Status {
        for (const std::string& path : paths) {
            std::vector<std::string> one = args;
            one.push_back("--");
            one.push_back(path);
            if (auto s = git_do(dir, one); !s) return s;
        }
        return {};
    };
    if (paths.size() <= 1) return one_by_one();
    std::string input;
    for (const std::string& path : paths) {
        input += path;
        input.push_back('\0');
    }
    std::vector<std::string> batch = args;
    batch.push_back("--pathspec-from-file=-");
    batch.push_back("--pathspec-file-nul");
    // A child that did not run to its end (it could not start, ran out of time or wrote too much)
    // is not tried again path by path, nor one that git ended for want of the network: either
    // would fail the same way for every path.
    auto outcome = run_git_child(dir, batch, git_local_limit, std::move(input));
    if (!outcome) return fail(std::move(outcome.error()));
    auto done = classify_git_error(*outcome, batch);
    if (done) return {};
    if (done.error().code == "sync_offline") return fail(std::move(done.error()));
    return one_by_one();
}

base::Status git_disable_autocrlf(const fs::path& root) { return git_do(root, {"config", "core.autocrlf", "false"}); }

namespace {

// Where the repository is and HEAD, without the check of its "origin".
Result<GitRepoRevisions> git_repo_where(const fs::path& root) {
    // One child answers where the repository is and what HEAD is; without a commit the last
    // question fails quietly after the others were answered.
    const std::vector<std::string> args{"rev-parse", "--show-toplevel", "--show-prefix", "--git-path", "index.lock",
                                        "--show-object-format", "--verify", "-q", "HEAD"};
    auto outcome = run_git_child(root, args, git_local_limit);
    if (!outcome) return fail(not_a_git_repository());
    const std::vector<std::string> lines = git_lines(base::lossy_utf8(outcome->out));
    if (lines.size() < 4 || lines[0].empty() || lines[2].empty()) return fail(not_a_git_repository());
    GitRepoRevisions revs;
    revs.top = fs::path(lines[0]);
    revs.prefix = lines[1];
    if (!revs.prefix.empty() && revs.prefix.back() != '/') revs.prefix.push_back('/');
    // A relative answer is relative to the folder git ran in.
    revs.index_lock = fs::path(lines[2]).is_absolute() ? fs::path(lines[2]) : root / lines[2];
    revs.object_format = lines[3];
    if (outcome->success && lines.size() >= 5) {
        const std::string_view head = base::trim_unicode_space(lines[4]);
        if (!head.empty()) revs.head = std::string(head);
    }
    return revs;
}

base::Status check_origin(const fs::path& root) {
    if (!git_local(root, {"remote", "get-url", "origin"})) {
        return fail(base::app_error_new("sync_not_configured", "no 'origin' remote configured"));
    }
    return {};
}

}  // namespace

Result<GitRepoRevisions> git_repo_check(const fs::path& root) {
    auto revs = git_repo_where(root);
    if (!revs) return fail(std::move(revs.error()));
    if (auto origin = check_origin(root); !origin) return fail(std::move(origin.error()));
    return revs;
}

base::AppError another_sync_running() {
    return base::app_error_new("sync_error", "another sync of this workspace is running");
}

Result<GitRepoRevisions> git_repo_check_and_fetch(const fs::path& root, base::FolderLock& held) {
    auto revs = git_repo_where(root);
    if (!revs) return fail(std::move(revs.error()));
    // Within the program the sync lock keeps syncs apart; another instance's review or apply of a
    // workspace of this repository is told here, before anything runs. A git folder that cannot be
    // opened is git's to name.
    if (auto lock = base::try_lock_folder(revs->index_lock.parent_path())) {
        held = std::move(*lock);
    } else if (lock.error() == std::errc::resource_unavailable_try_again) {
        return fail(another_sync_running());
    }
    // A fetch of "origin" where no such remote is configured takes the name for a path from the
    // folder git runs in: with nothing of that name there it fails, and the check of the remote
    // then says why. Where something of that name exists, the remote is checked first.
    struct stat st{};
    const bool origin_path = ::lstat((root / "origin").c_str(), &st) == 0 || errno != ENOENT;
    if (origin_path) {
        if (auto origin = check_origin(root); !origin) return fail(std::move(origin.error()));
    }
    if (auto unlocked = check_index_unlocked(*revs); !unlocked) {
        if (!origin_path) {
            if (auto origin = check_origin(root); !origin) return fail(std::move(origin.error()));
        }
        return fail(std::move(unlocked.error()));
    }
    if (auto fetched = git_remote(root, {"fetch", "-q", "origin"}); !fetched) {
        if (!origin_path) {
            if (auto origin = check_origin(root); !origin) return fail(std::move(origin.error()));
        }
        return fail(std::move(fetched.error()));
    }
    return revs;
}

base::Status git_repo_revisions(const fs::path& root, GitRepoRevisions& revs) {
    revs.base.reset();
    revs.head_tree.reset();
    revs.upstream_tree.reset();
    if (revs.head) {
        // One child for the upstream, the merge base and the two trees: "{head}...@{u}" gives the
        // upstream, HEAD, then each merge base after a "^", the first of them the one that
        // "merge-base" names; the upstream's tree and HEAD's follow. Without an upstream it
        // fails, and the upstream is looked for one by one below.
        auto outcome = run_git_child(root, {"rev-parse", "-q", *revs.head + "...@{u}", "@{u}^{tree}", *revs.head + "^{tree}"},
                                     git_local_limit);
        const std::vector<std::string> lines = outcome ? git_lines(base::lossy_utf8(outcome->out)) : std::vector<std::string>{};
        if (outcome && outcome->success && lines.size() >= 4 && lines[1] == *revs.head) {
            revs.upstream = lines[0];
            if (lines.size() >= 5 && lines[2].starts_with('^')) revs.base = lines[2].substr(1);
            revs.upstream_tree = lines[lines.size() - 2];
            revs.head_tree = lines.back();
            return {};
        }
    }
    revs.upstream = git_stdout(root, {"rev-parse", "--verify", "-q", "@{u}"});
    if (!revs.upstream) {
        if (auto branch = git_stdout(root, {"symbolic-ref", "--short", "-q", "HEAD"})) {
            const std::string candidate = "origin/" + *branch;
            revs.upstream = git_stdout(root, {"rev-parse", "--verify", "-q", candidate});
            if (revs.upstream && revs.head) {
                if (auto set = git_local(root, {"branch", "-q", "--set-upstream-to", candidate}); !set) {
                    return fail(std::move(set.error()));
                }
            }
        }
    }
    revs.base.reset();
    if (revs.head && revs.upstream) {
        // A commit is its own merge base with itself.
        revs.base = *revs.head == *revs.upstream ? revs.head : git_stdout(root, {"merge-base", *revs.head, *revs.upstream});
    }
    return {};
}

Result<GitRepoRevisions> git_repo_status(const fs::path& root) {
    auto revs = git_repo_check(root);
    if (!revs) return fail(std::move(revs.error()));
    if (auto s = git_repo_revisions(root, *revs); !s) return fail(std::move(s.error()));
    return revs;
}

base::Status check_index_unlocked(const GitRepoRevisions& revs) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(revs.index_lock, ec))) return {};
    return fail(base::app_error_with_detail(
        "sync_error", "git's index is locked: " + revs.index_lock.string() + " exists",
        "another git is working in this repository, or one was stopped before it finished; once no git runs "
        "here, delete that file and try again"));
}

base::AppError not_a_git_repository() {
    return base::app_error_new("sync_not_configured", "this workspace is not a git repository");
}

namespace {

constexpr std::string_view refused_reason = "git cannot check out this path";
constexpr std::string_view submodule_skip_reason = "a submodule; submodules are not synced";

}  // namespace

bool git_index_refuses(std::string_view path) {
    if (model::has_git_folder_part(path)) return true;
    for (;;) {
        const std::size_t end = std::min(path.find('/'), path.size());
        const std::string_view part = path.substr(0, end);
        if (part.empty() || part == "." || part == "..") return true;
        if (end == path.size()) return false;
        path.remove_prefix(end + 1);
    }
}

std::size_t max_name_length(const fs::path& root) {
    const long max = ::pathconf(root.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

namespace {

// An entry of a tree listing: mode, object id, and the path (workspace-relative, as git wrote it).
struct ListedEntry {
    std::string_view mode;
    std::string_view id;
    std::string path;
};

// The synced map of a tree's entries (see git_ls_tree).
PathHashes synced_tree_map(const fs::path& root, std::vector<ListedEntry> entries, SkippedPaths* skipped,
                           PathSet* not_files) {
    const std::size_t max_name = max_name_length(root);
    PathHashes map;
    SkippedPaths unusable;
    // Links and submodule entries (gitlinks): no synced file can stand for them; and names that
    // sync cannot carry.
    struct Other {
        std::string path;
        std::string_view reason;
        bool not_a_file;  // a link or a submodule entry
    };
    std::vector<Other> others;
    for (ListedEntry& e : entries) {
        std::string& path = e.path;
        std::string_view reason;
        if (!base::is_valid_utf8(path)) reason = not_utf8_skip_reason;
        else if (git_index_refuses(path)) reason = refused_reason;
        else if (name_too_long(path, max_name)) reason = too_long_skip_reason;
        if (!reason.empty()) {
            unusable.insert_or_assign(shown_path(path), std::string(reason));
            map.erase(path);
            continue;
        }
        if (auto uncarried = uncarried_name_reason(path)) {
            others.push_back(Other{std::move(path), *uncarried, false});
            continue;
        }
        if (e.mode == "120000" || e.mode == "160000") {
            others.push_back(Other{std::move(path), e.mode == "120000" ? link_skip_reason : submodule_skip_reason, true});
            continue;
        }
        map.insert_or_assign(std::move(path), std::string(e.id));
    }
    PathHashes narrowed = collect_collection_dirs(std::move(map));
    // A file of a collection folder that the loader refuses for its depth is never checked out;
    // it stays in the commits only, on both sides (see loader_refusal_reason).
    std::erase_if(narrowed, [&](const auto& entry) {
        auto refused = loader_refusal_reason(entry.first);
        if (refused && skipped != nullptr) skipped->emplace(entry.first, *refused);
        return refused.has_value();
    });
    if (skipped != nullptr) skipped->merge(unusable);
    // Links, submodules and names that sync cannot carry elsewhere are ordinary content of the
    // repository; inside a collection folder they would stand for files that sync does not take.
    for (Other& other : others) {
        const std::string_view first(other.path.data(), std::min(other.path.find('/'), other.path.size()));
        if (!narrowed.contains(std::string(first) + "/collection.yaml")) continue;
        if (skipped != nullptr) skipped->emplace(other.path, other.reason);
        if (not_files != nullptr && other.not_a_file) not_files->insert(std::move(other.path));
    }
    return narrowed;
}

// The mode and id words before the tab of a listing entry ("{mode} {type} {id}\t{path}"), or
// nothing when the entry has fewer than three.
bool listed_words(std::string_view head, std::string_view& mode, std::string_view& id) {
    std::string_view words[3];
    std::size_t count = 0;
    while (!head.empty() && count < 3) {
        const std::size_t start = head.find_first_not_of(" \t\n\r\f\v");
        if (start == std::string_view::npos) break;
        head.remove_prefix(start);
        const std::size_t end = std::min(head.find_first_of(" \t\n\r\f\v"), head.size());
        words[count++] = head.substr(0, end);
        head.remove_prefix(end);
    }
    if (count < 3) return false;
    mode = words[0];
    id = words[2];
    return true;
}

}  // namespace

Result<PathHashes> git_ls_tree(const fs::path& root, const std::string& revision, SkippedPaths* skipped,
                               PathSet* not_files) {
    // The bytes as git wrote them: a name that is not UTF-8 is told apart, not replaced.
    auto out = git_local_bytes(root, {"ls-tree", "-r", revision, "--", "."});
    if (!out) return fail(std::move(out.error()));
    const std::vector<std::string> lines = git_lines(*out);
    std::vector<ListedEntry> entries;
    for (const std::string& line : lines) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        ListedEntry e;
        if (!listed_words(std::string_view(line.data(), tab), e.mode, e.id)) continue;
        e.path = unquote_git_path(std::string_view(line).substr(tab + 1));
        entries.push_back(std::move(e));
    }
    return synced_tree_map(root, std::move(entries), skipped, not_files);
}

PathHashes git_ls_tree_below(const fs::path& root, std::string_view full_listing, std::string_view prefix,
                             SkippedPaths* skipped, PathSet* not_files) {
    std::vector<ListedEntry> entries;
    for_each_tree_entry(full_listing, [&](std::string_view entry, std::size_t tab) {
        const std::string_view path = entry.substr(tab + 1);
        if (!path.starts_with(prefix) || path.size() == prefix.size()) return;
        ListedEntry e;
        if (!listed_words(entry.substr(0, tab), e.mode, e.id)) return;
        e.path = std::string(path.substr(prefix.size()));
        entries.push_back(std::move(e));
    });
    return synced_tree_map(root, std::move(entries), skipped, not_files);
}

Result<PathHashes> run_git_with_stdin(const fs::path& root, std::chrono::milliseconds limit, SkippedPaths* skipped,
                                      PathSet* links) {
    // The listing never follows a link: git keeps a link itself, never what it leads to.
    PathSet found;
    auto listed = list_synced_files(root, &found, skipped);
    if (!listed) return fail(std::move(listed.error()));
    if (skipped != nullptr) name_links_in_collections(found, *skipped);
    if (links != nullptr) links->merge(found);
    return git_hash_files(root, *listed, limit);
}

Result<PathHashes> git_hash_files(const fs::path& root, const std::vector<std::string>& paths,
                                  std::chrono::milliseconds limit) {
    if (paths.empty()) return PathHashes{};
    // Absolute paths: git reads these relative to the repository's top, not to a workspace below it.
    std::string input;
    for (const std::string& path : paths) {
        input += (root / path).native();
        input.push_back('\n');
    }
    const std::vector<std::string> args{"hash-object", "--stdin-paths"};
    const GitCommand command = git_command(root, args);
    auto outcome = run_program(command.argv, limit, command.environment, input);
    if (!outcome) {
        switch (outcome.error().kind) {
            case RunError::Kind::start: return fail(git_spawn_error(outcome.error().error));
            case RunError::Kind::timed_out: return fail(timed_out());
            case RunError::Kind::too_much_output:
                return fail(cannot_run_git("git wrote too much output"));
            case RunError::Kind::wait:
                return fail(cannot_run_git(outcome.error().error.message()));
            case RunError::Kind::refused: return fail(cannot_run_git("git's output was not taken"));
        }
    }
    auto text = classify_git_error(*outcome, args);
    if (!text) return fail(std::move(text.error()));
    std::vector<std::string> ids = git_lines(*text);
    if (ids.size() != paths.size()) {
        return fail(base::app_error_new("sync_error", "cannot hash the local files of this workspace"));
    }
    // Every listed file lies in a folder whose "collection.yaml" the listing found, so the map
    // needs no narrowing by its own keys (a "collection.yaml" that is a link is not in it).
    PathHashes map;
    for (std::size_t i = 0; i < ids.size(); ++i) map.emplace(paths[i], std::move(ids[i]));
    return map;
}

namespace {

const EVP_MD* object_digest(std::string_view object_format) {
    return object_format == "sha1" ? EVP_sha1() : object_format == "sha256" ? EVP_sha256() : nullptr;
}

}  // namespace

std::string blob_id_of_bytes(std::string_view bytes, std::string_view object_format) {
    const EVP_MD* md = object_digest(object_format);
    if (md == nullptr) return {};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const std::string header = "blob " + std::to_string(bytes.size()) + '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), header.data(), header.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 ||
        length == 0) {
        return {};
    }
    return lower_hex(digest, length);
}

std::optional<PathHashes> blob_ids_of_files(const fs::path& root, const std::vector<std::string>& paths,
                                            std::string_view object_format) {
    const EVP_MD* md = object_digest(object_format);
    if (md == nullptr) return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return std::nullopt;
    std::vector<char> buffer(std::size_t{1} << 16);
    PathHashes map;
    for (const std::string& path : paths) {
        const OwnedFd fd(::open((root / path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        const std::string header = "blob " + std::to_string(st.st_size) + '\0';
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), header.data(), header.size()) != 1) {
            return std::nullopt;
        }
        // The bytes read must be the size named in the header: a file that changes while it is
        // read is left to git.
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (total != static_cast<std::uint64_t>(st.st_size) || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 ||
            length == 0) {
            return std::nullopt;
        }
        map.emplace(path, lower_hex(digest, length));
    }
    return map;
}

}  // namespace kv::remote
