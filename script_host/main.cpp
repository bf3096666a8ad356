// kelvanore-script-host: runs scripts for the program, one at a time, in SpiderMonkey. The program
// starts one such process per blocking-pool thread that needs one and talks to it over stdin and
// stdout (script/host_frames.hpp). Keeping the engine in its own process is what lets a data limit
// bound what a script can allocate (array, string and typed-array memory escape the engine's own
// heap limits), and keeps an engine crash out of the program.
//
// One thread runs the engine: one JSContext, a fresh global per run (run.cpp). A second thread
// waits for the program's stop signal (SIGUSR1 carrying the run's number) and interrupts the run.
// The process ends at end of input, or when the program dies (parent-death signal).
//
// A run request carries the source in pieces: the input, the prelude, the part before the user's
// script, the script, the part after it. The host instruments the script for the loop and
// recursion limits (instrument.js, in a realm of its own that only texts leave: tool_realm.cpp)
// and evaluates the pieces as one classic script. Code made at run time goes through the same
// instrumentation (runtime_code.cpp); the limits end a run in a way no script can catch
// (limits.cpp).

#include "script/host_frames.hpp"

#include <jsapi.h>
#include <js/ContextOptions.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/Realm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "limits.hpp"
#include "run.hpp"
#include "runtime_code.hpp"
#include "tool_realm.hpp"

// Under a sanitizer an allocation past the data limit must come back as null, as it does from the
// system allocator, so that the engine reports "out of memory"; by default the sanitizer ends the
// process instead.
// AddressSanitizer keeps freed memory mapped in its quarantine, counted against the data limit
// below, before it can be used again: after a run that ran out of memory and its collection, the
// next large run then had a quarter of its room less than in a normal build, and failed with
// "out of memory" when it was given the host that had filled its limit (3 of 3 concurrent runs of
// the script tests). The quarantine's size is set here, so that the limit can leave room for it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:quarantine_size_mb=256"; }
constexpr unsigned long long sanitizer_quarantine = 256ull << 20;
#else
constexpr unsigned long long sanitizer_quarantine = 0;
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace kv::script_host;
using kv::script::append_field;

// The engine's native stack quota: 4 MiB, or half the main thread's stack where that is smaller.
// It stands for the value-stack limit: deep native recursion (JSON of a deeply nested value)
// reaches it, while the recursion limit's 512 calls fit, generators and calls through natives
// (which take several frames of native stack each) included.
std::size_t stack_quota() {
    constexpr std::size_t most = std::size_t{4} << 20;
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur / 2 >= most) return most;
    return static_cast<std::size_t>(stack.rlim_cur / 2);
}
// What a host process may allocate beyond its size after start-up: room for a large response
// body in the forms a script holds it (the input text, the engine's string of it, the body's
// string, and the values JSON.parse makes of it: about 500 MB for a 50 MB body of records).
// Under AddressSanitizer it also holds the quarantine of freed memory.
constexpr rlim_t data_allowance = (rlim_t{1} << 30) + sanitizer_quarantine;
// The engine's own heap may take all of it; the data limit is what ends a runaway allocation.
constexpr std::uint32_t heap_max = std::uint32_t{1} << 30;
// Full collections keep the resident size flat across many runs; the engine's own heuristics let
// it grow to hundreds of megabytes.
constexpr int runs_per_gc = 50;
// After a run that left more than this in the engine's heap (a large body, a failed allocation),
// a shrinking collection gives the memory back before the next run.
constexpr std::uint32_t large_heap = std::uint32_t{64} << 20;

// The name of the hook: chosen once per process. Instrumented code names it; code that names it
// itself is refused, so knowing it gives a script nothing.
std::string random_hook_name() {
    std::mt19937_64 random{std::random_device{}()};
    char name[24];
    std::snprintf(name, sizeof name, "$K%016llx", static_cast<unsigned long long>(random()));
    return name;
}

// Promise jobs are never run. The engine's own queue would keep every job a script queued, with
// its dead global, for the life of the process; this one drops them as they come.
class DroppingJobQueue final : public JS::JobQueue {
public:
    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
    bool enqueuePromiseJob(JSContext*, JS::HandleObject, JS::HandleObject, JS::HandleObject, JS::HandleObject) override {
        return true;
    }
    void runJobs(JSContext*) override {}
    bool empty() const override { return true; }

private:
    struct Saved final : JS::JobQueue::SavedJobQueue {};
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<Saved>(); }
};

// The data size of the process in bytes ("data + stack" of /proc/self/statm), 0 when unreadable.
rlim_t data_size() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long fields[6] = {};
    int n = std::fscanf(f, "%lu %lu %lu %lu %lu %lu", &fields[0], &fields[1], &fields[2], &fields[3],
                        &fields[4], &fields[5]);
    std::fclose(f);
    if (n != 6) return 0;
    return static_cast<rlim_t>(fields[5]) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Makes this process the first the kernel kills under memory pressure, before the program.
void raise_oom_score() {
    if (std::FILE* f = std::fopen("/proc/self/oom_score_adj", "w")) {
        std::fputs("500", f);
        std::fclose(f);
    }
}

void limit_data() {
    rlimit limits{};
    limits.rlim_cur = limits.rlim_max = data_size() + data_allowance;
    setrlimit(RLIMIT_DATA, &limits);
}

bool write_reply(const Reply& reply) {
    std::string out;
    std::string_view kind = reply.kind == ReplyKind::completion ? kv::script::reply_completion
                            : reply.kind == ReplyKind::stopped  ? kv::script::reply_stopped
                                                                : kv::script::reply_error;
    append_field(out, kind);
    append_field(out, reply.text);
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

bool stop_requested() { return stop_for.load() == current_run.load(); }

// Waits for stop signals; each carries the number of the run it is meant for, so a late signal
// cannot stop the next run.
void watch_stops(sigset_t set) {
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&set, &info) < 0) continue;
        stop_for.store(info.si_value.sival_int);
        if (stop_requested()) JS_RequestInterruptCallback(engine);
    }
}

// The program's requests, read from the socket on stdin with the descriptors that come with
// them: a request's bytes are read in as few calls as they came in (the prelude alone is 10 KB),
// and large fields into their strings directly.
class Requests {
public:
    // One field; nullopt at end of input or on a malformed length line. Lengths beyond 1 GiB are
    // refused rather than allocated.
    std::optional<std::string> field() {
        std::size_t length = 0;
        int digits = 0;
        for (;;) {
            if (at_ == end_ && !fill()) return std::nullopt;
            char c = buffer_[at_++];
            if (c == '\n') break;
            if (c < '0' || c > '9' || ++digits > 10) return std::nullopt;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        if (digits == 0 || length > (std::size_t{1} << 30)) return std::nullopt;
        std::string out(length, '\0');
        std::size_t got = std::min(length, end_ - at_);
        std::memcpy(out.data(), buffer_ + at_, got);
        at_ += got;
        while (got < length) {
            ssize_t n = receive(out.data() + got, length - got);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return out;
    }
    // The oldest descriptor received and not yet taken, or -1.
    int take_descriptor() {
        if (descriptors_.empty()) return -1;
        int fd = descriptors_.front();
        descriptors_.pop_front();
        return fd;
    }

private:
    bool fill() {
        ssize_t n = receive(buffer_, sizeof buffer_);
        if (n <= 0) return false;
        at_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            iovec vector{into, size};
            alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = socket_ ? ::recvmsg(0, &message, MSG_CMSG_CLOEXEC) : ::read(0, into, size);
            if (n < 0 && errno == EINTR) continue;
            // A pipe for input (the host run by hand) carries no descriptors.
            if (n < 0 && errno == ENOTSOCK && socket_) {
                socket_ = false;
                continue;
            }
            if (!socket_) return n;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    descriptors_.push_back(fd);
                }
            }
            return n;
        }
    }

    char buffer_[std::size_t{1} << 16];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::deque<int> descriptors_;
    bool socket_ = true;
};

// The body field of a request ("{bytes} {line breaks}") with the descriptor that came with it.
bool take_body(Requests& requests, const std::string& field, Pieces& pieces) {
    if (field.empty()) return true;
    unsigned long long size = 0, lines = 0;
    int fd = requests.take_descriptor();
    if (fd < 0 || std::sscanf(field.c_str(), "%llu %llu", &size, &lines) != 2) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    pieces.body = BodyFile(fd, static_cast<std::size_t>(size), static_cast<std::size_t>(lines));
    return true;
}

// Reads and answers runs until the input ends or a reply cannot be written.
void serve(JSContext* cx, Host& host) {
    static Requests requests;
    long runs = 0;
    for (;;) {
        prepare_next_global(cx, host);
        Pieces pieces;
        for (std::string* field : {&pieces.input, &pieces.prelude, &pieces.head, &pieces.script, &pieces.tail}) {
            auto read = requests.field();
            if (!read) return;
            *field = std::move(*read);
        }
        auto body = requests.field();
        if (!body || !take_body(requests, *body, pieces)) return;
        current_run.store(++runs);
        Reply reply;
        try {
            reply = run(cx, host, pieces);
        } catch (const std::bad_alloc&) {
            reply = {ReplyKind::error, out_of_memory_text};
        }
        JS_ClearPendingException(cx);
        current_run.store(0);
        bool written = write_reply(reply);
        if (out_of_memory.load() || JS_GetGCParameter(cx, JSGC_BYTES) > large_heap) {
            JS::PrepareForFullGC(cx);
            JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
            // What the collection freed goes back to the system too: the C heap keeps it otherwise.
            // Not after the periodic collections: a trim there made the next runs fault their
            // memory in again (host round trip of a 3-line script 0.58-0.92 ms against 0.23-0.26
            // ms without, medians of 2,000, taskset -c 0,1).
            malloc_trim(0);
        } else if (runs % runs_per_gc == 0) {
            JS_GC(cx);
        }
        // A tool realm that failed during the run is made anew before the next one.
        host.tool->renew(cx);
        if (!written) return;
    }
}

}  // namespace

int main() {
    // The host dies with the program; a program that died before this line leaves it adopted.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    raise_oom_score();

    // Blocked in every thread (the engine's helper threads inherit the mask); one thread waits.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    if (!JS_Init()) return 1;
    JSContext* cx = JS_NewContext(heap_max);
    if (cx == nullptr) return 1;
    engine = cx;
    JS_SetNativeStackQuota(cx, stack_quota());
    JS::ContextOptionsRef(cx).setWasm(false);
    // A job queue must be in place before the self-hosted code starts.
    static DroppingJobQueue jobs;
    JS::SetJobQueue(cx, &jobs);
    if (!JS::InitSelfHostedCode(cx)) return 1;
    js::SetStackFormat(cx, js::StackFormat::V8);
    install_limit_callbacks(cx);
    // After the engine's start-up, so that its own reservations are part of the base size.
    limit_data();

    int status = 0;
    {
        Host host;
        host.hook = random_hook_name();
        ToolRealm tool(cx, host.hook);
        host.tool = &tool;
        RunCode code;
        code.tool = &tool;
        code.eval.init(cx);
        code.global_eval.init(cx);
        code.approved.init(cx);
        run_code = &code;
        {
            JS::RealmOptions options;
            host.zone.init(cx, JS_NewGlobalObject(cx, &run_global_class, nullptr, JS::FireOnNewGlobalHook, options));
        }
        host.next_global.init(cx);
        host.next_read.init(cx);
        install_runtime_code_check(cx);
        if (!host.zone || !tool.ready()) {
            status = 1;
        } else {
            std::thread(watch_stops, stops).detach();
            serve(cx, host);
        }
        run_code = nullptr;
    }

    JS_DestroyContext(cx);
    JS_ShutDown();
    return status;
}
