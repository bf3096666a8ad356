#pragma once
// The instrumenter's realm: a global of its own compartment with Reflect.parse and
// instrument.js, made once per host process. No run ever holds one of its objects: a call takes
// texts in and gives texts back, and a failure of the instrumenter comes back as a reason, never
// as its exception. Should the instrumenter fail in a way it is not written to (anything but its
// answers, a stop, the memory or the stack running out), the realm is thrown away and made anew
// before the next run.

#include <jsapi.h>

#include <string>
#include <string_view>

namespace kv::script_host {

class ToolRealm {
public:
    enum class Kind { code, syntax, refused };
    struct Answer {
        Kind kind = Kind::code;
        std::string utf8;      // the text, for a script
        std::u16string chars;  // the text, for code given to eval or a function constructor
    };

    ToolRealm(JSContext* cx, std::string hook);
    ToolRealm(const ToolRealm&) = delete;
    ToolRealm& operator=(const ToolRealm&) = delete;

    // Whether the realm could be made.
    bool ready() const { return function_.isObject(); }
    JSObject* global() const { return global_; }
    // The name of the hook that instrumented code uses (and that marks what the instrumenter added).
    const std::string& hook() const { return hook_; }

    // Each instruments a text for the run in the current realm: the answer, or false when the
    // run ended there (the reason is set; see limits.hpp).
    bool script(JSContext* cx, std::string_view source, Answer& out);
    bool eval(JSContext* cx, const std::u16string& code, Answer& out);
    // kind: 0 Function, 1 generator, 2 async, 3 async generator function.
    bool function(JSContext* cx, int kind, const std::u16string& params, const std::u16string& body, Answer& out);

    // Makes the realm anew if the instrumenter failed during the last run; between runs.
    bool renew(JSContext* cx);

private:
    template <class MakeSource>
    bool call(JSContext* cx, const char* mode, MakeSource&& source, int kind, const std::u16string& params, bool utf8,
              Answer& out);
    bool make(JSContext* cx);

    std::string hook_;
    JS::PersistentRootedObject global_;
    JS::PersistentRootedValue function_;
    bool spent_ = false;
};

}  // namespace kv::script_host
