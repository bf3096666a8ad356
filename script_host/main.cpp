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
// Code made at run time goes through the same instrumentation: the run's global eval, Function
// and the generator and async function constructors are host functions that instrument the code
// first, a direct eval gets its code instrumented at the call, and the engine refuses any other
// code it is asked to compile at run time.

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
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/Principals.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <js/Promise.h>
#include <js/Utility.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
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
enum class Limit { none, loops, recursion, stack, memory, refused, stopped };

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
    case Limit::refused:
        return "EvalError: code reached the engine without the script limits; give eval its code as the "
               "single argument of a call eval(code), or use globalThis.eval";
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
    if (limit != Limit::none) {
        JS_ClearPendingException(cx);
        return false;
    }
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

// The name of the hook: chosen once per process. Instrumented code names it; code that names it
// itself is refused, so knowing it gives a script nothing.
std::string random_hook_name() {
    std::mt19937_64 random{std::random_device{}()};
    char name[24];
    std::snprintf(name, sizeof name, "$K%016llx", static_cast<unsigned long long>(random()));
    return name;
}

// What the host functions of a run reach: the tool, the hook's name, the run's own eval (which
// only the host calls with code) and the code the instrumenter made last, which that eval may
// compile.
struct RunCode {
    Tool* tool = nullptr;
    std::string hook;
    JS::PersistentRootedObject eval;
    JS::PersistentRootedString approved;
    JS::PersistentRootedObject zone;  // a global whose zone holds every run's global
};
RunCode* run_code = nullptr;

// Runs the instrumenter in the tool global: mode "script", "eval" or "function" (instrument.js).
// The source (a text, or for "function" an array of texts) and the answer are in the current
// realm. False when the instrumenter itself failed; the run then ends, or the error is pending.
bool call_instrumenter(JSContext* cx, const char* mode, JS::HandleValue source, int kind, JS::MutableHandleValue answer) {
    bool called = false;
    {
        JSAutoRealm realm(cx, run_code->tool->global);
        JS::RootedValueArray<4> args(cx);
        JSString* m = JS_NewStringCopyZ(cx, mode);
        JSString* h = JS_NewStringCopyN(cx, run_code->hook.data(), run_code->hook.size());
        if (m == nullptr || h == nullptr) return false;
        args[0].setString(m);
        args[1].setString(h);
        args[2].set(source);
        args[3].setInt32(kind);
        if (!JS_WrapValue(cx, args[2])) return false;
        called = JS::Call(cx, JS::UndefinedHandleValue, run_code->tool->instrument, args, answer);
    }
    if (!called) {
        if (limit != Limit::none) return false;
        // The instrumenter's own walk is iterative; only the parser can run out of stack, on
        // code nested too deeply.
        JS::RootedValue error(cx);
        if (JS_GetPendingException(cx, &error) && is_over_recursion(cx, error)) return end_run(cx, Limit::stack);
        if (out_of_memory.load()) return end_run(cx, Limit::memory);
        if (JS_GetPendingException(cx, &error)) {
            JS_ClearPendingException(cx);
            if (JS_WrapValue(cx, &error)) JS_SetPendingException(cx, error);
        }
        return false;
    }
    return JS_WrapValue(cx, answer);
}

// The message of an instrumenter answer that is not code: {syntax: m} or {refused: m}.
bool answer_message(JSContext* cx, JS::HandleValue answer, JS::MutableHandleValue message, bool& refused) {
    JS::RootedObject object(cx, &answer.toObject());
    if (!JS_GetProperty(cx, object, "refused", message)) return false;
    refused = message.isString();
    if (refused) return true;
    return JS_GetProperty(cx, object, "syntax", message);
}

// Throws a SyntaxError of the current realm with a message.
bool throw_syntax_error(JSContext* cx, JS::HandleValue message) {
    JS::RootedObject constructor(cx);
    if (!JS_GetClassObject(cx, JSProto_SyntaxError, &constructor)) return false;
    JS::RootedValueArray<1> args(cx);
    args[0].set(message);
    JS::RootedObject error(cx);
    JS::RootedValue callee(cx, JS::ObjectValue(*constructor));
    if (!JS::Construct(cx, callee, args, &error)) return false;
    JS::RootedValue value(cx, JS::ObjectValue(*error));
    JS_SetPendingException(cx, value);
    return false;
}

// Compiles a text without running it, to get the engine's own syntax error; true when it compiles.
bool compiles(JSContext* cx, JS::HandleString code) {
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, code);
    if (!utf8) return false;
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("eval", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    std::string_view text = utf8.get();
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    return JS::Compile(cx, compile, source) != nullptr;
}

// The characters of a string, exactly (lone surrogates included).
bool string_chars(JSContext* cx, JS::HandleString text, std::u16string& out) {
    out.resize(JS_GetStringLength(text));
    return JS_CopyStringChars(cx, mozilla::Range<char16_t>(out.data(), out.size()), text);
}

// Code given to eval, as the instrumenter made it, for the 64 most recent texts: a script that
// evaluates the same text in a loop instruments it once. The result depends only on the text
// and the host's hook.
class EvalCodes {
public:
    const std::u16string* find(const std::u16string& code) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == code) {
                entries_.splice(entries_.begin(), entries_, it);
                return &entries_.front().second;
            }
        }
        return nullptr;
    }
    void add(std::u16string code, std::u16string made) {
        if (code.size() > max_code) return;
        entries_.emplace_front(std::move(code), std::move(made));
        if (entries_.size() > max_entries) entries_.pop_back();
    }

private:
    static constexpr std::size_t max_entries = 64;
    static constexpr std::size_t max_code = std::size_t{1} << 16;
    std::list<std::pair<std::u16string, std::u16string>> entries_;
};
EvalCodes eval_codes;

// The instrumented form of code given to eval, in `out`; false with an error pending (its
// SyntaxError, or a refusal), or with the run ended.
bool instrument_eval_code(JSContext* cx, JS::HandleString code, JS::MutableHandleString out) {
    std::u16string key;
    if (!string_chars(cx, code, key)) return false;
    if (const std::u16string* known = eval_codes.find(key)) {
        out.set(JS_NewUCStringCopyN(cx, known->data(), known->size()));
        if (!out) return false;
        run_code->approved = out;
        return true;
    }
    JS::RootedValue source(cx, JS::StringValue(code));
    JS::RootedValue answer(cx);
    if (!call_instrumenter(cx, "eval", source, 0, &answer)) return false;
    if (answer.isString()) {
        out.set(answer.toString());
        run_code->approved = out;
        std::u16string made;
        if (!string_chars(cx, out, made)) return false;
        eval_codes.add(std::move(key), std::move(made));
        return true;
    }
    JS::RootedValue message(cx);
    bool refused = false;
    if (!answer_message(cx, answer, &message, refused)) return false;
    // The engine's own error where the code does not compile as a script; the instrumenter's
    // where it only parses in a function's context (new.target, super).
    if (!refused && !compiles(cx, code)) return false;
    return throw_syntax_error(cx, message);
}

// hook.V(code): the code of a direct eval call, instrumented; the call stays direct, so the code
// sees the caller's scope. Values other than texts pass unchanged, as eval returns them.
bool hook_eval_code(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.get(0).isString()) {
        args.rval().set(args.get(0));
        return true;
    }
    JS::RootedString code(cx, args[0].toString());
    JS::RootedString out(cx);
    if (!instrument_eval_code(cx, code, &out)) return false;
    args.rval().setString(out);
    return true;
}

// The run's global eval (also hook.W): the code instrumented, then run by the engine's eval as an
// indirect eval, in the global scope.
bool global_eval(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.get(0).isString()) {
        args.rval().set(args.get(0));
        return true;
    }
    JS::RootedString code(cx, args[0].toString());
    JS::RootedString out(cx);
    if (!instrument_eval_code(cx, code, &out)) return false;
    JS::RootedValueArray<1> call(cx);
    call[0].setString(out);
    JS::RootedValue eval(cx, JS::ObjectValue(*run_code->eval));
    return JS::Call(cx, JS::UndefinedHandleValue, eval, call, args.rval());
}

// Function, and the generator, async and async generator function constructors: the texts are
// checked by the same constructor of the tool global, joined as the engine joins them, and the
// instrumented function is made in the run's global scope, named "anonymous".
template <int Kind>
bool function_constructor(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject texts(cx, JS::NewArrayObject(cx, args.length()));
    if (!texts) return false;
    for (unsigned i = 0; i < args.length(); ++i) {
        JS::RootedString text(cx, JS::ToString(cx, args[i]));
        if (!text || !JS_SetElement(cx, texts, i, text)) return false;
    }
    JS::RootedValue source(cx, JS::ObjectValue(*texts));
    JS::RootedValue answer(cx);
    if (!call_instrumenter(cx, "function", source, Kind, &answer)) return false;
    if (!answer.isString()) {
        JS::RootedValue message(cx);
        bool refused = false;
        if (!answer_message(cx, answer, &message, refused)) return false;
        return throw_syntax_error(cx, message);
    }
    JS::RootedString code(cx, answer.toString());
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, code);
    if (!utf8) return false;
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("Function", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    std::string_view view = utf8.get();
    if (!text.init(cx, view.data(), view.size(), JS::SourceOwnership::Borrowed)) return false;
    JS::RootedValue made(cx);
    if (!JS::Evaluate(cx, compile, text, &made)) return false;
    if (args.isConstructing() && made.isObject() && &args.newTarget().toObject() != &args.callee()) {
        // A subclass: the function takes the prototype its constructor names.
        JS::RootedObject target(cx, &args.newTarget().toObject());
        JS::RootedValue proto(cx);
        if (!JS_GetProperty(cx, target, "prototype", &proto)) return false;
        JS::RootedObject function(cx, &made.toObject());
        if (proto.isObject()) {
            JS::RootedObject p(cx, &proto.toObject());
            if (!JS_SetPrototype(cx, function, p)) return false;
        }
    }
    args.rval().set(made);
    return true;
}

// The engine asks before it compiles code given to eval or Function. It compiles what the tool
// global asks for (checks and parses of the instrumenter) and the code the instrumenter made for
// this run; anything else would run without the limits, and ends the run.
bool allow_runtime_code(JSContext* cx, JS::RuntimeCode kind, JS::HandleString code) {
    if (run_code == nullptr) return false;
    if (JS::CurrentGlobalOrNull(cx) == run_code->tool->global.get()) return true;
    if (kind == JS::RuntimeCode::JS && code && run_code->approved) {
        if (code == run_code->approved) return true;
        int32_t order = 1;
        if (JS_CompareStrings(cx, code, run_code->approved, &order) && order == 0) return true;
    }
    if (limit == Limit::none) {
        limit = Limit::refused;
        limit_trace = current_trace(cx);
    }
    return false;
}

const JSFunctionSpec hook_functions[] = {
    JS_FN("L", hook_limit, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("C", hook_catch, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("E", hook_enter, 0, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("X", hook_exit, 2, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("V", hook_eval_code, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FS_END,
};

// The top of every run's global, compiled once per process: the engine's eval kept under the
// name eval as a lexical binding (so that `eval(code)` stays a direct eval while the global
// property is the host's), and the hook as a lexical binding that no property reaches. Its
// completion value takes the hook and answers the prototypes of the three other function kinds.
std::string setup_source(const std::string& hook) {
    return "const eval = globalThis.eval; let " + hook + "; (function (hook) { " + hook +
           " = hook; return [Object.getPrototypeOf(function* () {}), Object.getPrototypeOf(async function () {}), "
           "Object.getPrototypeOf(async function* () {})]; })";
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

// Scripts compiled once per process and instantiated per run: the global's setup, and the
// prelude (for the line it starts on).
struct PreludeCache {
    RefPtr<JS::Stencil> setup;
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

bool run_stencil(JSContext* cx, RefPtr<JS::Stencil>& stencil, const std::string& text, const char* file, unsigned line,
                 JS::MutableHandleValue result) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine(file, line);
    if (!stencil) {
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
        stencil = JS::CompileGlobalScriptToStencil(cx, compile, source);
        if (!stencil) return false;
    }
    JS::InstantiateOptions instantiate(compile);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, stencil));
    return script && JS_ExecuteScript(cx, script, result);
}

bool run_prelude(JSContext* cx, PreludeCache& cache, const std::string& prelude, unsigned line) {
    if (cache.line != line || cache.text != prelude) {
        cache.stencil = nullptr;
        cache.text = prelude;
        cache.line = line;
    }
    JS::RootedValue ignored(cx);
    return run_stencil(cx, cache.stencil, cache.text, "script", line, &ignored);
}

bool define_constructor(JSContext* cx, JS::HandleObject proto, JSNative native, const char* name, unsigned attrs,
                        JS::MutableHandleObject made) {
    JSFunction* function = JS_NewFunction(cx, native, 1, JSFUN_CONSTRUCTOR, name);
    if (function == nullptr) return false;
    made.set(JS_GetFunctionObject(function));
    return JS_DefineProperty(cx, made, "prototype", proto, JSPROP_READONLY | JSPROP_PERMANENT) &&
           JS_DefineProperty(cx, proto, "constructor", made, attrs);
}

// The run's global, after its standard classes: the setup script, the hook, and the host's eval
// and function constructors in place of the engine's.
bool set_up_global(JSContext* cx, PreludeCache& cache, JS::HandleObject global) {
    static const std::string setup = setup_source(run_code->hook);
    JS::RootedValue take(cx);
    if (!run_stencil(cx, cache.setup, setup, "setup", 1, &take) || !take.isObject()) return false;

    JS::RootedObject hook(cx, JS_NewPlainObject(cx));
    if (!hook || !JS_DefineFunctions(cx, hook, hook_functions) || !JS_DefineProperty(cx, hook, "d", 0, JSPROP_PERMANENT)) {
        return false;
    }
    JS::RootedValueArray<1> args(cx);
    args[0].setObject(*hook);
    JS::RootedValue protos(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, take, args, &protos) || !protos.isObject()) return false;

    JS::RootedValue eval(cx);
    if (!JS_GetProperty(cx, global, "eval", &eval) || !eval.isObject()) return false;
    run_code->eval = &eval.toObject();
    JSFunction* wrapped = JS_NewFunction(cx, global_eval, 1, 0, "eval");
    if (wrapped == nullptr) return false;
    JS::RootedObject wrapped_eval(cx, JS_GetFunctionObject(wrapped));
    if (!JS_DefineProperty(cx, global, "eval", wrapped_eval, 0) ||
        !JS_DefineProperty(cx, hook, "W", wrapped_eval, JSPROP_READONLY | JSPROP_PERMANENT)) {
        return false;
    }

    JS::RootedObject function_proto(cx, JS::GetRealmFunctionPrototype(cx));
    JS::RootedObject made(cx);
    if (!function_proto || !define_constructor(cx, function_proto, function_constructor<0>, "Function", 0, &made) ||
        !JS_DefineProperty(cx, global, "Function", made, 0)) {
        return false;
    }
    static constexpr JSNative natives[] = {function_constructor<1>, function_constructor<2>, function_constructor<3>};
    static constexpr const char* names[] = {"GeneratorFunction", "AsyncFunction", "AsyncGeneratorFunction"};
    JS::RootedObject list(cx, &protos.toObject());
    for (unsigned i = 0; i < 3; ++i) {
        JS::RootedValue proto(cx);
        if (!JS_GetElement(cx, list, i, &proto) || !proto.isObject()) return false;
        JS::RootedObject p(cx, &proto.toObject());
        if (!define_constructor(cx, p, natives[i], names[i], JSPROP_READONLY, &made)) return false;
    }
    return true;
}

// What one run request carries: the input (the JSON text that the input line holds as a string),
// the prelude, the source before the script, the script, the source after it. Together, in this
// order, they stand for the run's whole source; the input is bound as the input line would bind
// it, and the rest run as consecutive scripts of one global, each starting on its own line of
// that source.
struct Pieces {
    std::string input;
    std::string prelude;
    std::string head;
    std::string script;
    std::string tail;
};

// The user's script instrumented (text set), or not parsed (syntax set), or refused (the reply).
struct Instrumented {
    std::optional<std::string> text;
    std::string syntax;
    std::optional<Reply> refused;
};

bool instrument_script(JSContext* cx, const std::string& script, Instrumented& out) {
    JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(script.data(), script.size())));
    if (!s) return false;
    JS::RootedValue source(cx, JS::StringValue(s));
    JS::RootedValue answer(cx);
    if (!call_instrumenter(cx, "script", source, 0, &answer)) return false;
    if (answer.isString()) {
        JS::RootedString text(cx, answer.toString());
        JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
        if (!utf8) return false;
        out.text = std::string(utf8.get());
        return true;
    }
    JS::RootedValue message(cx);
    bool refused = false;
    if (!answer_message(cx, answer, &message, refused) || !message.isString()) return false;
    JS::RootedString m(cx, message.toString());
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, m);
    if (!utf8) return false;
    if (refused) out.refused = Reply{ReplyKind::error, std::string("SyntaxError: ") + utf8.get()};
    else out.syntax = utf8.get();
    return true;
}

// Scripts recently run, as the instrumenter made them and as the engine compiled them (with
// the source around them): a send runs the same scripts again and again, and both steps cost
// more than the run itself. Both depend only on the texts, the line the script's part of the
// source starts on and the host's hook, so a cached script runs exactly as a fresh one.
struct CachedScript {
    std::string head;
    std::string script;
    std::string tail;
    unsigned line = 0;
    Instrumented instrumented;
    RefPtr<JS::Stencil> stencil;  // of head, instrumented script and tail; null when it did not parse
};

class ScriptCache {
public:
    CachedScript* find(const Pieces& pieces) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->script.size() == pieces.script.size() && it->script == pieces.script && it->head == pieces.head &&
                it->tail == pieces.tail) {
                entries_.splice(entries_.begin(), entries_, it);
                return &entries_.front();
            }
        }
        return nullptr;
    }
    // Keeps an entry for a script small enough to keep; the oldest entry goes when the cache is full.
    CachedScript* add(CachedScript entry) {
        if (entry.script.size() > max_script) return nullptr;
        entries_.push_front(std::move(entry));
        if (entries_.size() > max_entries) entries_.pop_back();
        return &entries_.front();
    }

private:
    static constexpr std::size_t max_entries = 32;
    static constexpr std::size_t max_script = std::size_t{1} << 18;
    std::list<CachedScript> entries_;
};

// One run in a fresh global. The tail's own catch block hands its exception to the hook too, so
// that neither a stack overflow nor a failed allocation ends as an ordinary script error.
Reply run(JSContext* cx, PreludeCache& cache, ScriptCache& scripts, Pieces& pieces) {
    limit = Limit::none;
    limit_trace.clear();
    out_of_memory.store(false);
    run_code->approved = nullptr;
    const std::string& hook = run_code->hook;

    JS::RealmOptions options;
    // Every run's global is a compartment of its own in one zone kept for them: no zone is made
    // and torn down per run.
    options.creationOptions().setNewCompartmentInExistingZone(run_code->zone);
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return failed(cx);
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx) || !set_up_global(cx, cache, global)) return failed(cx);

    CachedScript fresh;
    CachedScript* entry = scripts.find(pieces);
    if (entry == nullptr) {
        if (!instrument_script(cx, pieces.script, fresh.instrumented)) {
            if (limit != Limit::none) return limit_reply();
            return {ReplyKind::error, "EnginePanic: " + pending_error_text(cx)};
        }
        fresh.head = pieces.head;
        fresh.script = pieces.script;
        fresh.tail = pieces.tail;
        entry = scripts.add(std::move(fresh));
        if (entry == nullptr) entry = &fresh;
    }
    const Instrumented& instrumented = entry->instrumented;
    if (instrumented.refused) return *instrumented.refused;

    unsigned line = 1;
    JS::RootedValue completion(cx);
    if (!pieces.input.empty()) {
        // The input comes as its JSON text and becomes the string the input line
        // `var __input = "<that text>";` would make, without compiling a literal of it: a large
        // response body is neither escaped again nor parsed as source. The line still counts as
        // the line it stands for (one, plus the line separators the text holds raw).
        JS::RootedString text(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(pieces.input.data(), pieces.input.size())));
        if (!text) return failed(cx);
        JS::RootedValue value(cx, JS::StringValue(text));
        if (!JS_DefineProperty(cx, global, "__input", value, JSPROP_ENUMERATE | JSPROP_PERMANENT)) return failed(cx);
        line += 1 + line_breaks(pieces.input);
        // The input text is in the engine now; a large body is then held once less.
        std::string().swap(pieces.input);
    }
    if (!pieces.prelude.empty()) {
        if (!run_prelude(cx, cache, pieces.prelude, line)) return failed(cx);
        line += line_breaks(pieces.prelude);
    }

    if (!entry->stencil || entry->line != line) {
        std::string tail = pieces.tail;
        if (instrumented.text) {
            constexpr std::string_view handler = "} catch (e) {";
            if (auto at = tail.find(handler); at != std::string::npos) tail.insert(at + handler.size(), hook + ".C(e);");
        }
        std::string rest;
        rest.reserve(pieces.head.size() + pieces.script.size() + tail.size() + 1024);
        rest += pieces.head;
        rest += instrumented.text ? *instrumented.text : pieces.script;
        rest += tail;
        JS::CompileOptions compile(cx);
        compile.setFileAndLine("script", line);
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx, rest.data(), rest.size(), JS::SourceOwnership::Borrowed)) return failed(cx);
        RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, compile, source);
        if (!stencil) return failed(cx);
        if (!instrumented.text) {
            // The script does not parse as a function body, yet the whole source compiles: the
            // script closed the wrapper and opened it again. It is refused rather than run
            // without the limits. (Where the whole source does not compile either, the engine's
            // own error was the reply.)
            return {ReplyKind::error, "SyntaxError: " + instrumented.syntax};
        }
        entry->stencil = std::move(stencil);
        entry->line = line;
    }
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("script", line);
    JS::InstantiateOptions instantiate(compile);
    JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, entry->stencil));
    if (!script) return failed(cx);
    bool evaluated = JS_ExecuteScript(cx, script, &completion);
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
        RunCode code;
        code.tool = &tool;
        code.hook = random_hook_name();
        code.eval.init(cx);
        code.approved.init(cx);
        run_code = &code;
        {
            JS::RealmOptions options;
            code.zone.init(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
        }
        static const JSSecurityCallbacks security = {allow_runtime_code, nullptr};
        JS_SetSecurityCallbacks(cx, &security);
        if (!code.zone || !make_tool(cx, tool)) {
            status = 1;
        } else {
            std::thread(watch_stops, stops).detach();
            long runs = 0;
            PreludeCache cache;
            ScriptCache scripts;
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
                    reply = run(cx, cache, scripts, pieces);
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
        run_code = nullptr;
    }

    JS_DestroyContext(cx);
    JS_ShutDown();
    return status;
}
