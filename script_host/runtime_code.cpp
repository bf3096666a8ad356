#include "runtime_code.hpp"

#include <jsfriendapi.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Principals.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "limits.hpp"
#include "with_shield.hpp"

namespace kv::script_host {

RunCode* run_code = nullptr;

namespace {

// Throws a SyntaxError of the current realm with a message.
bool throw_syntax_error(JSContext* cx, const std::u16string& text) {
    JS::RootedString message(cx, JS_NewUCStringCopyN(cx, text.data(), text.size()));
    if (!message) return false;
    JS::RootedObject constructor(cx);
    if (!JS_GetClassObject(cx, JSProto_SyntaxError, &constructor)) return false;
    JS::RootedValueArray<1> args(cx);
    args[0].setString(message);
    JS::RootedObject error(cx);
    JS::RootedValue callee(cx, JS::ObjectValue(*constructor));
    if (!JS::Construct(cx, callee, args, &error)) return false;
    JS::RootedValue value(cx, JS::ObjectValue(*error));
    JS_SetPendingException(cx, value);
    return false;
}

// Compiles a text without running it, to get the engine's own syntax error; true when it compiles.
bool compiles(JSContext* cx, const std::u16string& code) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("eval", 1);
    JS::SourceText<char16_t> source;
    if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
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
    ToolRealm::Answer answer;
    if (!run_code->tool->eval(cx, key, answer)) return false;
    if (answer.kind == ToolRealm::Kind::code) {
        out.set(JS_NewUCStringCopyN(cx, answer.chars.data(), answer.chars.size()));
        if (!out) return false;
        run_code->approved = out;
        eval_codes.add(std::move(key), std::move(answer.chars));
        return true;
    }
    // The engine's own error where the code does not compile as a script; the instrumenter's
    // where it only parses in a function's context (new.target, super).
    if (answer.kind == ToolRealm::Kind::syntax && !compiles(cx, key)) return false;
    return throw_syntax_error(cx, answer.chars);
}

// hook.V(callee, code): the code of a call `eval(code)`, and what the name eval reads as at the
// call. Where that is the engine's eval, the call is a direct eval: the code comes back
// instrumented, and the call stays direct, so the code sees the caller's scope. Where it is any
// other function (the eval of a with statement's object, a variable that code given to eval
// declared), the call is an ordinary call, and the function is given the code as written. Values
// other than texts pass unchanged, as eval returns them.
bool hook_eval_code(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const bool direct = args.get(0).isObject() && &args[0].toObject() == run_code->eval.get();
    if (!direct || !args.get(1).isString()) {
        args.rval().set(args.get(1));
        return true;
    }
    JS::RootedString code(cx, args[1].toString());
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

// Function, and the generator, async and async generator function constructors: the texts
// (turned into strings here, as the engine's constructors do) are checked by the same
// constructor of the tool realm and the instrumented function is made in the run's global
// scope, named "anonymous".
template <int Kind>
bool function_constructor(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::u16string params;
    std::u16string body;
    for (unsigned i = 0; i < args.length(); ++i) {
        JS::RootedString text(cx, JS::ToString(cx, args[i]));
        std::u16string chars;
        if (!text || !string_chars(cx, text, chars)) return false;
        if (i + 1 == args.length()) {
            body = std::move(chars);
        } else {
            if (i > 0) params += u',';
            params += chars;
        }
    }
    ToolRealm::Answer answer;
    if (!run_code->tool->function(cx, Kind, params, body, answer)) return false;
    if (answer.kind != ToolRealm::Kind::code) return throw_syntax_error(cx, answer.chars);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("Function", 1);
    JS::SourceText<char16_t> text;
    if (!text.init(cx, answer.chars.data(), answer.chars.size(), JS::SourceOwnership::Borrowed)) return false;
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
// realm asks for (the instrumenter's checks of function texts) and the code the instrumenter
// made for this run; anything else would run without the limits, and ends the run.
bool allow_runtime_code(JSContext* cx, JS::RuntimeCode kind, JS::HandleString code) {
    if (run_code == nullptr) return false;
    if (JS::CurrentGlobalOrNull(cx) == run_code->tool->global()) return true;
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

// hook.O(value): the object a with statement is given (the value as an object, behind the
// proxy). Null and undefined pass unchanged, for the statement's own TypeError.
bool hook_with_object(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.get(0).isNullOrUndefined()) {
        args.rval().set(args.get(0));
        return true;
    }
    JS::RootedObject target(cx, JS::ToObject(cx, args[0]));
    if (!target) return false;
    JSObject* shield = new_with_shield(cx, target, run_code->tool->hook());
    if (shield == nullptr) return false;
    args.rval().setObject(*shield);
    return true;
}

const JSFunctionSpec hook_functions[] = {
    JS_FN("V", hook_eval_code, 2, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FN("O", hook_with_object, 1, JSPROP_READONLY | JSPROP_PERMANENT),
    JS_FS_END,
};

// A function's source as the engine keeps it, without what the instrumenter added: each added
// piece follows a comment that names the hook and the piece's length, and the text the piece
// replaced, if any (` /*H12*/{let H_c0=0;`, ` /*H4:eval*/H.W`). A function's source holds whole
// pieces only (each is added at one place, inside the function or outside it), and no script can
// write the hook's name; a text that does not read so is given back unchanged.
std::u16string as_written(const std::u16string& text, const std::u16string& hook) {
    const std::u16string opening = u" /*" + hook;
    std::u16string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(opening, from)) != std::u16string::npos;) {
        std::size_t i = at + opening.size();
        std::size_t length = 0;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i - digits < 9) length = length * 10 + (text[i++] - u'0');
        if (i == digits) return text;
        const std::size_t comment_end = text.find(u"*/", i);
        if (comment_end == std::u16string::npos) return text;
        std::size_t replaced_from = i;
        if (comment_end > i) {
            if (text[i] != u':') return text;
            ++replaced_from;
        }
        const std::size_t piece = comment_end + 2;
        if (piece + length > text.size()) return text;
        out.append(text, from, at - from);
        out.append(text, replaced_from, comment_end - replaced_from);
        from = piece + length;
    }
    out.append(text, from, std::u16string::npos);
    return out;
}

// Whether a string holds the hook's name, read where it stands (every catch block asks it of
// the error it takes). False with an error pending when the string cannot be read.
bool names_hook(JSContext* cx, JS::HandleString text) {
    JSLinearString* linear = JS_EnsureLinearString(cx, text);
    if (linear == nullptr) return false;
    const std::string& hook = run_code->tool->hook();
    const std::size_t length = JS::GetLinearStringLength(linear);
    JS::AutoCheckCannotGC nogc;
    auto holds = [&](const auto* chars) {
        return std::search(chars, chars + length, hook.begin(), hook.end(),
                           [](auto c, char h) { return c == static_cast<unsigned char>(h); }) != chars + length;
    };
    return JS::LinearStringHasLatin1Chars(linear) ? holds(JS::GetLatin1LinearStringChars(nogc, linear))
                                                  : holds(JS::GetTwoByteLinearStringChars(nogc, linear));
}

const std::u16string& hook_chars() {
    static const std::u16string hook = [] {
        const std::string& name = run_code->tool->hook();
        return std::u16string(name.begin(), name.end());
    }();
    return hook;
}

// A text the engine wrote of instrumented code, as it reads of the code as written: the pieces
// the instrumenter added left out of the functions' sources it quotes, and each read of eval
// that became the hook's W named eval again (the engine names an expression by its code: `new
// eval()` fails as "H.W is not a constructor").
std::u16string shown_as_written(const std::u16string& text) {
    const std::u16string& hook = hook_chars();
    std::u16string out = as_written(text, hook);
    const std::u16string read = hook + u".W";
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(read, from)) != std::u16string::npos; from = at + 4) out.replace(at, read.size(), u"eval");
    return out;
}

// Function.prototype.toString: the engine's own (reserved slot 0), then the source as written.
bool function_to_string(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue original(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
    if (!JS::Call(cx, args.thisv(), original, JS::HandleValueArray::fromMarkedLocation(args.length(), args.array()),
                  args.rval())) {
        return false;
    }
    if (!args.rval().isString()) return true;
    JS::RootedString text(cx, args.rval().toString());
    std::u16string chars;
    if (!string_chars(cx, text, chars)) return false;
    const std::u16string& hook = hook_chars();
    if (chars.find(u" /*" + hook) == std::u16string::npos) return true;
    const std::u16string written = as_written(chars, hook);
    JSString* made = JS_NewUCStringCopyN(cx, written.data(), written.size());
    if (made == nullptr) return false;
    args.rval().setString(made);
    return true;
}

// __asWritten(error): the prelude's catch blocks hand it the errors they turn into texts, as
// instrumented catch blocks hand theirs to the hook's C.
bool as_written_error(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    return show_error_as_written(cx, args.get(0));
}

bool define_constructor(JSContext* cx, JS::HandleObject proto, JSNative native, const char* name, unsigned attrs,
                        JS::MutableHandleObject made) {
    JSFunction* function = JS_NewFunction(cx, native, 1, JSFUN_CONSTRUCTOR, name);
    if (function == nullptr) return false;
    made.set(JS_GetFunctionObject(function));
    return JS_DefineProperty(cx, made, "prototype", proto, JSPROP_READONLY | JSPROP_PERMANENT) &&
           JS_DefineProperty(cx, proto, "constructor", made, attrs);
}

}  // namespace

bool show_error_as_written(JSContext* cx, JS::HandleValue error) {
    if (!error.isObject() || !JS_GetErrorType(error)) return true;
    JS::RootedObject object(cx, &error.toObject());
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> own(cx);
    if (!JS_GetOwnPropertyDescriptor(cx, object, "message", &own)) return false;
    if (own.isNothing() || !own->isDataDescriptor() || !own->value().isString() || !own->writable()) return true;
    JS::RootedString message(cx, own->value().toString());
    if (!names_hook(cx, message)) return !JS_IsExceptionPending(cx);
    std::u16string chars;
    if (!string_chars(cx, message, chars)) return false;
    const std::u16string written = shown_as_written(chars);
    JSString* made = JS_NewUCStringCopyN(cx, written.data(), written.size());
    if (made == nullptr) return false;
    JS::RootedValue value(cx, JS::StringValue(made));
    return JS_SetProperty(cx, object, "message", value);
}

std::string shown_as_written(JSContext* cx, const std::string& text) {
    const std::string& hook = run_code->tool->hook();
    if (text.find(hook) == std::string::npos) return text;
    JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
    std::u16string chars;
    if (!s || !string_chars(cx, s, chars)) {
        JS_ClearPendingException(cx);
        return text;
    }
    const std::u16string written = shown_as_written(chars);
    JS::RootedString made(cx, JS_NewUCStringCopyN(cx, written.data(), written.size()));
    JS::UniqueChars utf8 = made ? JS_EncodeStringToUTF8(cx, made) : nullptr;
    if (!utf8) {
        JS_ClearPendingException(cx);
        return text;
    }
    return utf8.get();
}

void install_runtime_code_check(JSContext* cx) {
    static const JSSecurityCallbacks security = {allow_runtime_code, principals_subsume};
    JS_SetSecurityCallbacks(cx, &security);
}

bool set_up_runtime_code(JSContext* cx, JS::HandleObject global, JS::HandleObject hook, JS::HandleObject function_protos) {
    if (!JS_DefineFunctions(cx, hook, hook_functions)) return false;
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
    run_code->global_eval = wrapped_eval;
    // Taken by the prelude, which deletes the name before any script runs.
    if (!JS_DefineFunction(cx, global, "__asWritten", as_written_error, 1, 0)) return false;

    JS::RootedObject function_proto(cx, JS::GetRealmFunctionPrototype(cx));
    JS::RootedObject function(cx);
    if (!function_proto || !define_constructor(cx, function_proto, function_constructor<0>, "Function", 0, &function) ||
        !JS_DefineProperty(cx, global, "Function", function, 0)) {
        return false;
    }
    JS::RootedObject made(cx);
    JS::RootedValue engine_to_string(cx);
    if (!JS_GetProperty(cx, function_proto, "toString", &engine_to_string) || !engine_to_string.isObject()) return false;
    JSFunction* to_string = js::NewFunctionWithReserved(cx, function_to_string, 0, 0, "toString");
    if (to_string == nullptr) return false;
    JS::RootedObject to_string_object(cx, JS_GetFunctionObject(to_string));
    js::SetFunctionNativeReserved(to_string_object, 0, engine_to_string);
    if (!JS_DefineProperty(cx, function_proto, "toString", to_string_object, 0)) return false;
    static constexpr JSNative natives[] = {function_constructor<1>, function_constructor<2>, function_constructor<3>};
    static constexpr const char* names[] = {"GeneratorFunction", "AsyncFunction", "AsyncGeneratorFunction"};
    for (unsigned i = 0; i < 3; ++i) {
        JS::RootedValue proto(cx);
        if (!JS_GetElement(cx, function_protos, i, &proto) || !proto.isObject()) return false;
        JS::RootedObject p(cx, &proto.toObject());
        // The other three constructors inherit from Function, as the engine's own do.
        if (!define_constructor(cx, p, natives[i], names[i], JSPROP_READONLY, &made) || !JS_SetPrototype(cx, made, function)) {
            return false;
        }
    }
    return true;
}

}  // namespace kv::script_host
