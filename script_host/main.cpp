// kelvanore-script-host: runs scripts for the program, one at a time, in SpiderMonkey. The program
// starts one such process per blocking-pool thread that needs one and talks to it over stdin and
// stdout (script/host_frames.hpp). Keeping the engine in its own process is what lets a data limit
// bound what a script can allocate (array, string and typed-array memory escape the engine's own
// heap limits), and keeps an engine crash out of the program.
//
// One thread runs the engine: one JSContext, a fresh global per run. A second thread waits for
// the program's stop signal (SIGUSR1 carrying the run's number) and interrupts the run. The
// process ends at end of input, or when the program dies (parent-death signal).
//
// A run request carries the source in three pieces: the part before the user's script, the
// script, the part after it. The host instruments the script for the loop and recursion limits
// (instrument.js, in a separate tool global) and evaluates the three pieces as one classic script.

#include "script/host_frames.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryCallbacks.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/CallAndConstruct.h>
#include <js/experimental/JSStencil.h>
#include <js/Promise.h>
#include <js/Utility.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <pthread.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace kv::script {
extern const std::string_view instrumenter_source;
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer an allocation past the data limit must come back as null, as it does from
// the system allocator, so that the engine reports "out of memory"; by default the sanitizer ends
// the process instead.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using kv::script::append_field;
using kv::script::read_field;

// The engine's native stack quota; well below the 8 MiB main-thread stack. It stands for the
// value-stack limit: deep native recursion (JSON of a deeply nested value) reaches it.
constexpr std::size_t stack_quota = std::size_t{1} << 20;
// What a host process may allocate beyond its size after start-up.
constexpr rlim_t data_allowance = rlim_t{1} << 30;
// Full collections keep the resident size flat across many runs; the engine's own heuristics let
// it grow to hundreds of megabytes.
constexpr int runs_per_gc = 50;
// Call-trace entries recorded with an error.
constexpr std::uint32_t max_trace = 50;

// Why a run ended uncatchably; none while it runs normally.
enum class Limit { none, loops, recursion, stack, memory, stopped };

// The number of the run in progress (counted from 1, as the program counts its requests) and the
// number of the run a stop signal was meant for.
std::atomic<long> current_run{0};
std::atomic<long> stop_for{-1};
std::atomic<bool> out_of_memory{false};
Limit limit = Limit::none;
std::string limit_trace;
JSContext* engine = nullptr;

const char* limit_text(Limit l) {
    switch (l) {
    case Limit::loops: return "RuntimeLimitError: reached the maximum number of iteration loops on this execution";
    case Limit::recursion: return "RuntimeLimitError: reached the maximum number of recursive calls on this execution";
    case Limit::stack: return "RuntimeLimitError: reached the maximum stack size on this execution";
    case Limit::memory: return "EnginePanic: out of memory";
    default: return "";
    }
}

bool stop_requested() { return stop_for.load() == current_run.load(); }

bool on_interrupt(JSContext*) {
    if (stop_requested()) {
        limit = Limit::stopped;
        return false;
    }
    if (out_of_memory.load()) {
        limit = Limit::memory;
        return false;
    }
    return true;
}

// A failed allocation: the engine reports it as a catchable value; the interrupt that follows
// ends the run before the script can go on.
void on_out_of_memory(JSContext* cx, void*) {
    out_of_memory.store(true);
    JS_RequestInterruptCallback(cx);
}

const JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// "\n    at {entry}" lines of a saved stack, at most max_trace of them.
std::string trace_lines(JSContext* cx, JS::HandleObject stack) {
    if (!stack) return {};
    JS::RootedString text(cx);
    if (!JS::BuildStackString(cx, nullptr, stack, &text, 0, js::StackFormat::V8) || !text) {
        JS_ClearPendingException(cx);
        return {};
    }
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
    if (!utf8) {
        JS_ClearPendingException(cx);
        return {};
    }
    std::string_view all = utf8.get();
    std::string out;
    std::uint32_t lines = 0;
    while (!all.empty() && lines < max_trace) {
        auto end = all.find('\n');
        std::string_view line = all.substr(0, end);
        all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.substr(0, 3) == "at ") line.remove_prefix(3);
        if (line.empty()) continue;
        out += "\n    at ";
        out += line;
        ++lines;
    }
    return out;
}

std::string current_trace(JSContext* cx) {
    JS::RootedObject stack(cx);
    if (!JS::CaptureCurrentStack(cx, &stack, JS::StackCapture(JS::MaxFrames(max_trace)))) {
        JS_ClearPendingException(cx);
        return {};
    }
    return trace_lines(cx, stack);
}

// Ends the run uncatchably: returning false with no exception pending unwinds every frame, and
// no catch or finally block runs.
bool end_run(JSContext* cx, Limit why) {
    limit = why;
    if (why != Limit::memory) limit_trace = current_trace(cx);
    JS_ClearPendingException(cx);
    return false;
}

// hook.L(kind): a limit was reached.
bool hook_limit(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int kind = args.length() > 0 && args[0].isInt32() ? args[0].toInt32() : 0;
    return end_run(cx, kind == 1 ? Limit::loops : Limit::recursion);
}

bool is_over_recursion(JSContext* cx, JS::HandleValue v) {
    if (!v.isObject()) return false;
    auto type = JS_GetErrorType(v);
    if (!type || *type != JSEXN_INTERNALERR) return false;
    JS::RootedObject obj(cx, &v.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx, obj);
    return report != nullptr && report->message() && std::strcmp(report->message().c_str(), "too much recursion") == 0;
}

// hook.C(e): at the start of every catch block; a stack overflow or a failed allocation may not
// be caught.
bool hook_catch(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (out_of_memory.load()) return end_run(cx, Limit::memory);
    if (args.length() > 0 && is_over_recursion(cx, args[0])) return end_run(cx, Limit::stack);
    args.rval().setUndefined();
    return true;
}

// hook.E(): one call deeper (expression-bodied arrows the instrumenter cannot turn into blocks).
bool hook_enter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject hook(cx, &args.thisv().toObject());
    JS::RootedValue d(cx);
    if (!JS_GetProperty(cx, hook, "d", &d)) return false;
    double depth = d.isNumber() ? d.toNumber() + 1 : 1;
    if (depth > 512) return end_run(cx, Limit::recursion);
    d.setNumber(depth);
    if (!JS_SetProperty(cx, hook, "d", d)) return false;
    args.rval().setUndefined();
    return true;
}

// hook.X(_, value): one call shallower; gives back the value.
bool hook_exit(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject hook(cx, &args.thisv().toObject());
    JS::RootedValue d(cx);
    if (!JS_GetProperty(cx, hook, "d", &d)) return false;
    d.setNumber(d.isNumber() ? d.toNumber() - 1 : 0);
    if (!JS_SetProperty(cx, hook, "d", d)) return false;
    args.rval().set(args.get(1));
    return true;
}

const JSFunctionSpec hook_functions[] = {
    JS_FN("L", hook_limit, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("C", hook_catch, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("E", hook_enter, 0, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("X", hook_exit, 2, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FS_END,
};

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
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = data_size() + data_allowance;
    setrlimit(RLIMIT_DATA, &limit);
}

// The engine's text for the pending exception: a native error as its kind and message; any other
// thrown value as the engine displays it, with its call trace.
std::string pending_error_text(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return "EnginePanic: the run ended without an error";
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) return "EnginePanic: cannot read the error";
    bool native_error = stack.exception().isObject() && JS_GetErrorType(stack.exception()).isSome();
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects) || !report.toStringResult()) {
        JS_ClearPendingException(cx);
        return "EnginePanic: cannot read the error";
    }
    std::string text = report.toStringResult().c_str();
    if (!native_error) text += trace_lines(cx, stack.stack());
    return text;
}

enum class ReplyKind { completion, error, stopped };

struct Reply {
    ReplyKind kind;
    std::string text;
};

// The tool global: Reflect.parse and the instrumenter, made once per process.
struct Tool {
    JS::PersistentRootedObject global;
    JS::PersistentRootedValue instrument;
};

bool make_tool(JSContext* cx, Tool& tool) {
    JS::RealmOptions options;
    tool.global.init(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!tool.global) return false;
    JSAutoRealm realm(cx, tool.global);
    if (!JS::InitRealmStandardClasses(cx) || !JS_InitReflectParse(cx, tool.global)) return false;
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("instrument.js", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    const auto& text = kv::script::instrumenter_source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    tool.instrument.init(cx);
    return JS::Evaluate(cx, compile, source, &tool.instrument) && tool.instrument.isObject();
}

std::string random_hook_name() {
    static std::mt19937_64 random{std::random_device{}()};
    char name[24];
    std::snprintf(name, sizeof name, "$K%016llx", static_cast<unsigned long long>(random()));
    return name;
}

// The instrumented script; nullopt when the script does not parse (the plain text then runs,
// and the engine reports the syntax error), or an error text.
struct Instrumented {
    bool ok = true;
    std::optional<std::string> text;
    std::string error;
};

Instrumented instrument(JSContext* cx, Tool& tool, const std::string& script, const std::string& hook) {
    JSAutoRealm realm(cx, tool.global);
    JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(script.data(), script.size())));
    JS::RootedString h(cx, JS_NewStringCopyZ(cx, hook.c_str()));
    if (!s || !h) return {false, std::nullopt, pending_error_text(cx)};
    JS::RootedValueArray<2> args(cx);
    args[0].setString(s);
    args[1].setString(h);
    JS::RootedValue result(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, tool.instrument, args, &result)) {
        return {false, std::nullopt, limit != Limit::none ? std::string() : pending_error_text(cx)};
    }
    if (result.isNull()) return {};
    JS::RootedString out(cx, result.toString());
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, out);
    if (!utf8) return {false, std::nullopt, pending_error_text(cx)};
    return {true, std::string(utf8.get()), {}};
}

Reply limit_reply() {
    if (limit == Limit::stopped) return {ReplyKind::stopped, "stopped"};
    return {ReplyKind::error, std::string(limit_text(limit)) + limit_trace};
}

// The lines a piece of source takes, counted as the engine counts them (LF, CR, CR LF, U+2028,
// U+2029), so that a later piece starts on the line it has in the whole source.
unsigned line_breaks(std::string_view text) {
    unsigned n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') {
            ++n;
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++n;
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            i += 2;
            ++n;
        }
    }
    return n;
}

// The prelude compiled once per process (for the line it starts on) and instantiated per run.
struct PreludeCache {
    std::string text;
    unsigned line = 0;
    RefPtr<JS::Stencil> stencil;
};

// A piece's failure as a reply: a limit, a failed allocation, or the engine's error.
Reply failed(JSContext* cx) {
    if (limit != Limit::none) return limit_reply();
    if (out_of_memory.load()) return {ReplyKind::error, limit_text(Limit::memory)};
    return {ReplyKind::error, pending_error_text(cx)};
}

bool evaluate(JSContext* cx, std::string_view text, unsigned line, JS::MutableHandleValue result) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", line);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    return JS::Evaluate(cx, compile, source, result);
}

bool run_prelude(JSContext* cx, PreludeCache& cache, const std::string& prelude, unsigned line) {
    if (!cache.stencil || cache.line != line || cache.text != prelude) {
        JS::CompileOptions compile(cx);
        compile.setFileAndLine("script", line);
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, prelude.data(), prelude.size(), JS::SourceOwnership::Borrowed)) return false;
        RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, compile, source);
        if (!stencil) return false;
        cache.stencil = std::move(stencil);
        cache.text = prelude;
        cache.line = line;
    }
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", line);
    JS::InstantiateOptions instantiate(compile);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, cache.stencil));
    if (!script) return false;
    JS::RootedValue ignored(cx);
    return JS_ExecuteScript(cx, script, &ignored);
}

// What one run request carries: the input line, the prelude, the source before the script, the
// script, the source after it. Together, in this order, they are the run's whole source; they
// run as consecutive scripts of one global, each starting on its own line of that source.
struct Pieces {
    std::string input;
    std::string prelude;
    std::string head;
    std::string script;
    std::string tail;
};

// One run in a fresh global. The tail's own catch block hands its exception to the hook too, so
// that neither a stack overflow nor a failed allocation ends as an ordinary script error.
Reply run(JSContext* cx, Tool& tool, PreludeCache& cache, Pieces& pieces) {
    limit = Limit::none;
    limit_trace.clear();
    out_of_memory.store(false);
    const std::string hook = random_hook_name();

    Instrumented instrumented = instrument(cx, tool, pieces.script, hook);
    if (limit != Limit::none) return limit_reply();
    if (!instrumented.ok) return {ReplyKind::error, "EnginePanic: " + instrumented.error};
    if (instrumented.text) {
        constexpr std::string_view handler = "} catch (e) {";
        if (auto at = pieces.tail.find(handler); at != std::string::npos) {
            pieces.tail.insert(at + handler.size(), hook + ".C(e);");
        }
    }

    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return failed(cx);
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) return failed(cx);

    // The hidden hook: a permanent, read-only, non-enumerable global under a name chosen per run.
    JS::RootedObject hook_object(cx, JS_NewPlainObject(cx));
    if (!hook_object || !JS_DefineFunctions(cx, hook_object, hook_functions) ||
        !JS_DefineProperty(cx, hook_object, "d", 0, JSPROP_PERMANENT) ||
        !JS_DefineProperty(cx, global, hook.c_str(), hook_object, JSPROP_PERMANENT | JSPROP_READONLY)) {
        return failed(cx);
    }

    std::string rest;
    rest.reserve(pieces.head.size() + pieces.script.size() + pieces.tail.size() + 1024);
    rest += pieces.head;
    rest += instrumented.text ? *instrumented.text : pieces.script;
    rest += pieces.tail;

    unsigned line = 1;
    JS::RootedValue completion(cx);
    if (!pieces.input.empty()) {
        if (!evaluate(cx, pieces.input, line, &completion)) return failed(cx);
        line += line_breaks(pieces.input);
        // The input text is in the engine now; a large body is then held once less.
        std::string().swap(pieces.input);
    }
    if (!pieces.prelude.empty()) {
        if (!run_prelude(cx, cache, pieces.prelude, line)) return failed(cx);
        line += line_breaks(pieces.prelude);
    }
    bool evaluated = evaluate(cx, rest, line, &completion);
    if (limit != Limit::none || out_of_memory.load() || !evaluated) return failed(cx);
    JS::RootedString text(cx, JS::ToString(cx, completion));
    if (!text || limit != Limit::none) return failed(cx);
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
    if (!utf8) return failed(cx);
    return {ReplyKind::completion, utf8.get()};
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
    JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (cx == nullptr) return 1;
    engine = cx;
    JS_SetNativeStackQuota(cx, stack_quota);
    JS::ContextOptionsRef(cx).setWasm(false);
    // A job queue must be in place before the self-hosted code starts.
    static DroppingJobQueue jobs;
    JS::SetJobQueue(cx, &jobs);
    if (!JS::InitSelfHostedCode(cx)) return 1;
    js::SetStackFormat(cx, js::StackFormat::V8);
    JS_AddInterruptCallback(cx, on_interrupt);
    JS::SetOutOfMemoryCallback(cx, on_out_of_memory, nullptr);
    // After the engine's start-up, so that its own reservations are part of the base size.
    limit_data();

    int status = 0;
    {
        Tool tool;
        if (!make_tool(cx, tool)) {
            status = 1;
        } else {
            std::thread(watch_stops, stops).detach();
            long runs = 0;
            PreludeCache cache;
            for (;;) {
                Pieces pieces;
                bool complete = true;
                for (std::string* field : {&pieces.input, &pieces.prelude, &pieces.head, &pieces.script, &pieces.tail}) {
                    auto read = read_field(stdin);
                    if (!read) {
                        complete = false;
                        break;
                    }
                    *field = std::move(*read);
                }
                if (!complete) break;
                current_run.store(++runs);
                Reply reply;
                try {
                    reply = run(cx, tool, cache, pieces);
                } catch (const std::bad_alloc&) {
                    reply = {ReplyKind::error, limit_text(Limit::memory)};
                }
                JS_ClearPendingException(cx);
                current_run.store(0);
                bool written = write_reply(reply);
                if (out_of_memory.load() || runs % runs_per_gc == 0) JS_GC(cx);
                if (!written) break;
            }
        }
    }

    JS_DestroyContext(cx);
    JS_ShutDown();
    return status;
}
