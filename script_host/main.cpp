// kelvanore-script-host: runs scripts for the program, one at a time, in SpiderMonkey. The program
// starts one such process per blocking-pool thread that needs one and talks to it over stdin and
// stdout (script/host_frames.hpp). Keeping the engine in its own process is what lets a data limit
// bound what a script can allocate (array, string and typed-array memory escape the engine's own
// heap limits), and keeps an engine crash out of the program.
//
// One thread, one JSContext, a fresh global per run. The process ends at end of input, or when the
// program dies (parent-death signal).

#include "script/host_frames.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Realm.h>
#include <js/SourceText.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

using kv::script::append_field;
using kv::script::read_field;

// The engine's native stack quota; well below the 8 MiB main-thread stack.
constexpr std::size_t stack_quota = std::size_t{1} << 20;
// What a host process may allocate beyond its size after start-up.
constexpr rlim_t data_allowance = rlim_t{1} << 30;
// Full collections keep the resident size flat across many runs; the engine's own heuristics let
// it grow to hundreds of megabytes.
constexpr int runs_per_gc = 50;

// Set when the current run is to stop; the interrupt callback then ends the run uncatchably.
volatile std::sig_atomic_t stop_requested = 0;

bool on_interrupt(JSContext*) { return stop_requested == 0; }

const JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The process's data size in bytes ("data + stack" of /proc/self/statm), 0 when unreadable.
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
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = data_size() + data_allowance;
    setrlimit(RLIMIT_DATA, &limit);
}

// The engine's text for the pending exception, or for an uncatchable end without one.
std::string pending_error_text(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) {
        return stop_requested != 0 ? "script stopped" : "EnginePanic: the run ended without an error";
    }
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) return "EnginePanic: cannot read the error";
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) || !report.toStringResult()) {
        JS_ClearPendingException(cx);
        return "EnginePanic: cannot read the error";
    }
    return report.toStringResult().c_str();
}

struct Reply {
    bool ok;
    std::string text;
};

// One run in a fresh global: evaluates the script as a classic script and returns its completion
// value as text. The input text is not read yet.
Reply run(JSContext* cx, const std::string& label, const std::string& script) {
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return {false, pending_error_text(cx)};
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) return {false, pending_error_text(cx)};

    JS::CompileOptions compile(cx);
    compile.setFileAndLine(label.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed)) {
        return {false, pending_error_text(cx)};
    }
    JS::RootedValue completion(cx);
    if (!JS::Evaluate(cx, compile, source, &completion)) return {false, pending_error_text(cx)};
    JS::RootedString text(cx, JS::ToString(cx, completion));
    if (!text) return {false, pending_error_text(cx)};
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
    if (!utf8) return {false, pending_error_text(cx)};
    return {true, utf8.get()};
}

bool write_reply(const Reply& reply) {
    std::string out;
    append_field(out, reply.ok ? kv::script::reply_completion : kv::script::reply_error);
    append_field(out, reply.text);
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main() {
    // The host dies with the program; a program that died before this line leaves it adopted.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    raise_oom_score();

    if (!JS_Init()) return 1;
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (cx == nullptr) return 1;
    JS_SetNativeStackQuota(cx, stack_quota);
    JS::ContextOptionsRef(cx).setWasm(false);
    if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) return 1;
    JS_AddInterruptCallback(cx, on_interrupt);
    // After the engine's start-up, so that its own reservations are part of the base size.
    limit_data();

    int runs = 0;
    for (;;) {
        auto label = read_field(stdin);
        if (!label) break;
        auto input = read_field(stdin);
        if (!input) break;
        auto script = read_field(stdin);
        if (!script) break;
        stop_requested = 0;
        Reply reply = run(cx, *label, *script);
        if (!write_reply(reply)) break;
        if (++runs % runs_per_gc == 0) JS_GC(cx);
    }

    JS_DestroyContext(cx);
    JS_ShutDown();
    return 0;
}
