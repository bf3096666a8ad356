#include "limits.hpp"

#include <jsfriendapi.h>
#include <js/CallAndConstruct.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/friend/ErrorMessages.h>
#include <js/friend/StackLimits.h>
#include <js/Interrupt.h>
#include <js/Principals.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Stack.h>

#include <string_view>
#include <utility>

#include "runtime_code.hpp"

namespace kv::script_host {

std::atomic<long> current_run{0};
std::atomic<long> stop_for{-1};
std::atomic<bool> out_of_memory{false};
Limit limit = Limit::none;
std::string limit_trace;
std::string panic_text;
JSContext* engine = nullptr;

namespace {

const char* limit_text(Limit l) {
    switch (l) {
    case Limit::loops: return "RuntimeLimitError: reached the maximum number of iteration loops on this execution";
    case Limit::recursion: return "RuntimeLimitError: reached the maximum number of recursive calls on this execution";
    case Limit::stack: return "RuntimeLimitError: reached the maximum stack size on this execution";
    case Limit::memory: return out_of_memory_text;
    case Limit::refused:
        return "EvalError: code reached the engine without the script limits; give eval its code as the "
               "single argument of a call eval(code), or use globalThis.eval";
    default: return "";
    }
}

bool stop_requested() { return stop_for.load() == current_run.load(); }

// Sets the reason once: the first limit reached is the one reported.
void reach(Limit why) {
    if (limit == Limit::none) limit = why;
}

// Set when the engine raised its over-recursion error: the run's call trace is taken at the
// next interrupt, where the stack has room for it again.
bool trace_wanted = false;

// How far below its limit the stack may stand when the engine asks about principals while
// raising its over-recursion error (the error is raised past the limit, a few frames deeper),
// and how close to the limit any other question must come to be taken for one: far less than
// one frame of a script's recursion with its natives.
constexpr std::uintptr_t overflow_margin = 16 * 1024;

struct RunPrincipals final : JSPrincipals {
    bool write(JSContext*, JSStructuredCloneWriter*) override { return false; }
    bool isSystemOrAddonPrincipal() override { return false; }
};

bool on_interrupt(JSContext* cx) {
    if (trace_wanted) {
        trace_wanted = false;
        if (limit == Limit::stack && limit_trace.empty()) limit_trace = current_trace(cx);
    }
    if (stop_requested()) {
        reach(Limit::stopped);
        return false;
    }
    if (out_of_memory.load()) {
        reach(Limit::memory);
        return false;
    }
    return limit == Limit::none;
}

// A failed allocation: the engine reports it as a catchable value; the interrupt that follows
// ends the run before the script can go on.
void on_out_of_memory(JSContext* cx, void*) {
    out_of_memory.store(true);
    JS_RequestInterruptCallback(cx);
}

// A promise rejected with nothing to take the rejection: a promise's executor or an async
// function caught the error where no script's catch block stood. A stack overflow ends the run
// there as anywhere else; the interrupt does it at the script's next step, and the run's end
// reports it in any case.
void on_rejection(JSContext* cx, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state, void*) {
    if (state != JS::PromiseRejectionHandlingState::Unhandled || limit != Limit::none) return;
    JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
    if (!is_over_recursion(cx, reason)) return;
    limit = Limit::stack;
    limit_trace = current_trace(cx);
    JS_RequestInterruptCallback(cx);
}

// hook.L(kind): a limit was reached.
bool hook_limit(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int kind = args.length() > 0 && args[0].isInt32() ? args[0].toInt32() : 0;
    return end_run(cx, kind == 1 ? Limit::loops : Limit::recursion);
}

// hook.C(e): at the start of every catch block; a stack overflow or a failed allocation may not
// be caught, and a run whose end is already decided goes no further. An error that the catch
// block may read is made to read of the code as written.
bool hook_catch(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (limit != Limit::none) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (out_of_memory.load()) return end_run(cx, Limit::memory);
    if (args.length() > 0 && is_over_recursion(cx, args[0])) return end_run(cx, Limit::stack);
    args.rval().setUndefined();
    return show_error_as_written(cx, args.get(0));
}

// hook.S(depth, value): the depth of the frame a function goes back to; gives back the value.
bool hook_set_depth(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.thisv().isObject()) return end_run_with_panic(cx, "the script limits lost their hook");
    JS::RootedObject hook(cx, &args.thisv().toObject());
    if (!JS_SetProperty(cx, hook, "d", args.get(0))) return false;
    args.rval().set(args.get(1));
    return true;
}

const JSFunctionSpec hook_functions[] = {
    JS_FN("L", hook_limit, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("C", hook_catch, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("S", hook_set_depth, 2, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FS_END,
};

double depth_of(JS::HandleValue d) { return d.isNumber() ? d.toNumber() : 0; }

// A generator's next, return or throw: one call deeper while the generator's frame runs. The
// engine's own method is reserved slot 0, the run's hook slot 1.
bool resume_counted(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue original(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
    JS::RootedObject hook(cx, &js::GetFunctionNativeReserved(&args.callee(), 1).toObject());
    JS::RootedValue d(cx);
    if (!JS_GetProperty(cx, hook, "d", &d)) return false;
    const double base = depth_of(d);
    if (base + 1 > max_depth) return end_run(cx, Limit::recursion);
    d.setNumber(base + 1);
    if (!JS_SetProperty(cx, hook, "d", d)) return false;
    bool resumed = JS::Call(cx, args.thisv(), original, JS::HandleValueArray::fromMarkedLocation(args.length(), args.array()),
                            args.rval());
    if (limit != Limit::none) {
        JS_ClearPendingException(cx);
        return false;
    }
    // The exception the generator threw, if any, stays pending across the write.
    JS::AutoSaveExceptionState saved(cx);
    d.setNumber(base);
    if (!JS_SetProperty(cx, hook, "d", d)) JS_ClearPendingException(cx);
    return resumed;
}

}  // namespace

void start_run() {
    limit = Limit::none;
    limit_trace.clear();
    panic_text.clear();
    out_of_memory.store(false);
    trace_wanted = false;
}

std::string limit_reply_text() {
    if (limit == Limit::panic) return "EnginePanic: " + panic_text;
    return std::string(limit_text(limit)) + limit_trace;
}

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

bool end_run(JSContext* cx, Limit why) {
    if (limit == Limit::none) {
        limit = why;
        if (why != Limit::memory) limit_trace = current_trace(cx);
    }
    JS_ClearPendingException(cx);
    return false;
}

bool end_run_with_panic(JSContext* cx, std::string text) {
    if (limit == Limit::none) {
        limit = Limit::panic;
        panic_text = std::move(text);
    }
    JS_ClearPendingException(cx);
    return false;
}

bool is_over_recursion(JSContext* cx, JS::HandleValue v) {
    if (!v.isObject()) return false;
    auto type = JS_GetErrorType(v);
    if (!type || *type != JSEXN_INTERNALERR) return false;
    JS::RootedObject obj(cx, &v.toObject());
    JSErrorReport* report = JS_ErrorFromException(cx, obj);
    // The engine's own error number: an error a script makes with the same message has another.
    return report != nullptr && report->errorNumber == JSMSG_OVER_RECURSED;
}

JSPrincipals* run_principals() {
    // Held once and never dropped: the engine never destroys them.
    static RunPrincipals* principals = [] {
        auto* p = new RunPrincipals;
        JS_HoldPrincipals(p);
        return p;
    }();
    return principals;
}

bool principals_subsume(JSPrincipals*, JSPrincipals*) {
    if (engine == nullptr || limit != Limit::none) return true;
    const std::uintptr_t stack_limit = JS::RootingContext::get(engine)->nativeStackLimit[JS::StackForUntrustedScript];
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= stack_limit + overflow_margin) return true;
    limit = Limit::stack;
    trace_wanted = true;
    JS_RequestInterruptCallback(engine);
    return true;
}

void install_limit_callbacks(JSContext* cx) {
    JS_AddInterruptCallback(cx, on_interrupt);
    JS::SetOutOfMemoryCallback(cx, on_out_of_memory, nullptr);
    JS::SetPromiseRejectionTrackerCallback(cx, on_rejection, nullptr);
}

JSObject* make_hook(JSContext* cx) {
    JS::RootedObject hook(cx, JS_NewObjectWithGivenProto(cx, nullptr, nullptr));
    if (!hook || !JS_DefineFunctions(cx, hook, hook_functions) || !JS_DefineProperty(cx, hook, "d", 0, JSPROP_PERMANENT)) {
        return nullptr;
    }
    return hook;
}

bool count_resumptions(JSContext* cx, JS::HandleObject hook, JS::HandleObject generator_prototype) {
    for (const char* name : {"next", "return", "throw"}) {
        JS::RootedValue original(cx);
        if (!JS_GetProperty(cx, generator_prototype, name, &original) || !original.isObject()) return false;
        JSFunction* counted = js::NewFunctionWithReserved(cx, resume_counted, 1, 0, name);
        if (counted == nullptr) return false;
        JS::RootedObject method(cx, JS_GetFunctionObject(counted));
        js::SetFunctionNativeReserved(method, 0, original);
        js::SetFunctionNativeReserved(method, 1, JS::ObjectValue(*hook));
        if (!JS_DefineProperty(cx, generator_prototype, name, method, 0)) return false;
    }
    return true;
}

}  // namespace kv::script_host
