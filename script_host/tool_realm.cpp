#include "tool_realm.hpp"

#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/String.h>

#include <utility>

#include "limits.hpp"

namespace kv::script {
extern const std::string_view instrumenter_source;
}

namespace kv::script_host {

namespace {

const JSClass tool_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// How a call into the realm went, as seen from outside it.
enum class Outcome { answered, ended, stack, memory, failed };

// The characters of a string of the current realm, exactly (lone surrogates included).
bool copy_chars(JSContext* cx, JSString* text, std::u16string& out) {
    JS::RootedString s(cx, text);
    out.resize(JS_GetStringLength(s));
    return JS_CopyStringChars(cx, mozilla::Range<char16_t>(out.data(), out.size()), s);
}

// A string as UTF-8, by its length: code may hold U+0000 anywhere (in a string, a template, a
// regular expression or a comment), so the text is never read up to a zero byte. A lone
// surrogate becomes U+FFFD, as the engine's own encoders make it.
bool copy_text(JSContext* cx, JSString* text, bool utf8, ToolRealm::Answer& out) {
    if (!utf8) return copy_chars(cx, text, out.chars);
    JS::RootedString s(cx, text);
    JSLinearString* linear = JS_EnsureLinearString(cx, s);
    if (linear == nullptr) return false;
    out.utf8.resize(JS::GetDeflatedUTF8StringLength(linear));
    out.utf8.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.utf8.data(), out.utf8.size())));
    return true;
}

// Reads the instrumenter's answer (its own text or object) into `out`, inside the realm.
bool read_answer(JSContext* cx, JS::HandleValue answer, bool utf8, ToolRealm::Answer& out) {
    if (answer.isString()) {
        out.kind = ToolRealm::Kind::code;
        return copy_text(cx, answer.toString(), utf8, out);
    }
    if (!answer.isObject()) return false;
    JS::RootedObject object(cx, &answer.toObject());
    JS::RootedValue message(cx);
    if (!JS_GetProperty(cx, object, "refused", &message)) return false;
    out.kind = ToolRealm::Kind::refused;
    if (!message.isString()) {
        if (!JS_GetProperty(cx, object, "syntax", &message) || !message.isString()) return false;
        out.kind = ToolRealm::Kind::syntax;
    }
    // A message goes back as characters, for an error made in the run's realm.
    return copy_chars(cx, message.toString(), out.chars);
}

// What the pending exception of a failed call means; clears it. `message` gets its text.
Outcome failure(JSContext* cx, std::string& message) {
    if (!JS_IsExceptionPending(cx)) return limit != Limit::none ? Outcome::ended : Outcome::failed;
    JS::RootedValue error(cx);
    bool got = JS_GetPendingException(cx, &error);
    JS_ClearPendingException(cx);
    if (out_of_memory.load()) return Outcome::memory;
    if (!got) return Outcome::failed;
    if (is_over_recursion(cx, error)) return Outcome::stack;
    if (error.isObject()) {
        JS::RootedObject object(cx, &error.toObject());
        if (JSErrorReport* report = JS_ErrorFromException(cx, object); report != nullptr && report->message()) {
            message = report->message().c_str();
        }
    }
    return Outcome::failed;
}

}  // namespace

ToolRealm::ToolRealm(JSContext* cx, std::string hook) : hook_(std::move(hook)), global_(cx), function_(cx) {
    if (!make(cx)) JS_ClearPendingException(cx);
}

bool ToolRealm::make(JSContext* cx) {
    function_.setUndefined();
    JS::RealmOptions options;
    global_ = JS_NewGlobalObject(cx, &tool_class, nullptr, JS::FireOnNewGlobalHook, options);
    if (!global_) return false;
    JSAutoRealm realm(cx, global_);
    if (!JS::InitRealmStandardClasses(cx) || !JS_InitReflectParse(cx, global_)) return false;
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("instrument.js", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    const auto& text = kv::script::instrumenter_source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
    JS::RootedValue made(cx);
    if (!JS::Evaluate(cx, compile, source, &made) || !made.isObject()) return false;
    function_ = made;
    return true;
}

bool ToolRealm::renew(JSContext* cx) {
    if (!spent_ && ready()) return true;
    spent_ = false;
    if (make(cx)) return true;
    JS_ClearPendingException(cx);
    return false;
}

template <class MakeSource>
bool ToolRealm::call(JSContext* cx, const char* mode, MakeSource&& source, int kind, const std::u16string& params,
                     bool utf8, Answer& out) {
    if (!ready()) return end_run_with_panic(cx, "the script limits are not available");
    Outcome outcome = Outcome::answered;
    std::string message;
    {
        JSAutoRealm realm(cx, global_);
        JS::RootedValueArray<5> args(cx);
        // Each text is rooted as soon as it is made: making the next one may start a collection,
        // which moves young strings, and a plain pointer held across it would read whatever the
        // engine puts at the old place afterwards (as the hook's name, the mode or the
        // parameters).
        JS::RootedString m(cx, JS_NewStringCopyZ(cx, mode));
        JS::RootedString h(cx, m ? JS_NewStringCopyN(cx, hook_.data(), hook_.size()) : nullptr);
        JS::RootedString p(cx, h ? JS_NewUCStringCopyN(cx, params.data(), params.size()) : nullptr);
        JS::RootedString s(cx, p ? source(cx) : nullptr);
        if (s == nullptr) {
            outcome = failure(cx, message);
        } else {
            args[0].setString(m);
            args[1].setString(h);
            args[2].setString(s);
            args[3].setInt32(kind);
            args[4].setString(p);
            JS::RootedValue answer(cx);
            if (!JS::Call(cx, JS::UndefinedHandleValue, function_, args, &answer) || !read_answer(cx, answer, utf8, out)) {
                outcome = failure(cx, message);
            }
        }
    }
    // Back in the run's realm: the reason is set there, with the run's own call trace.
    switch (outcome) {
    case Outcome::answered: return true;
    case Outcome::ended: return false;
    case Outcome::stack: return end_run(cx, Limit::stack);
    case Outcome::memory: return end_run(cx, Limit::memory);
    case Outcome::failed: break;
    }
    spent_ = true;
    std::string text = "the script could not be prepared for its limits";
    if (!message.empty()) text += " (" + message + ")";
    return end_run_with_panic(cx, std::move(text));
}

bool ToolRealm::script(JSContext* cx, std::string_view source, Answer& out) {
    auto make = [source](JSContext* cx) { return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(source.data(), source.size())); };
    return call(cx, "script", make, 0, {}, true, out);
}

bool ToolRealm::eval(JSContext* cx, const std::u16string& code, Answer& out) {
    auto make = [&code](JSContext* cx) { return JS_NewUCStringCopyN(cx, code.data(), code.size()); };
    return call(cx, "eval", make, 0, {}, false, out);
}

bool ToolRealm::function(JSContext* cx, int kind, const std::u16string& params, const std::u16string& body, Answer& out) {
    auto make = [&body](JSContext* cx) { return JS_NewUCStringCopyN(cx, body.data(), body.size()); };
    return call(cx, "function", make, kind, params, false, out);
}

}  // namespace kv::script_host
