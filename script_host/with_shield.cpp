// Compiled without run-time type information, as the engine is: the handler derives from the
// engine's Wrapper, whose type information the engine's library does not carry.

#include "with_shield.hpp"
#include "runtime_code.hpp"

#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/String.h>
#include <js/Wrapper.h>

namespace kv::script_host {

namespace {

// The hook's name, the same for every run of the process.
const std::string* hook_name = nullptr;

// A wrapper of the engine's family (in the object's own compartment), so that the engine's
// built-in methods, which unwrap a wrapper they are called on, reach the object.
class WithShield final : public js::Wrapper {
public:
    constexpr WithShield() : js::Wrapper(0) {}

    bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
        if (reserved(id)) {
            *bp = false;
            return true;
        }
        return js::Wrapper::has(cx, proxy, id, bp);
    }
    // The run's global eval, read through the statement's object (`with (globalThis)`), reads as
    // the engine's: a call `eval(code)` in the body is then the direct eval it is in a script run
    // without the limits, which sees the body's scope; the instrumented call gives it its code
    // instrumented (hook.V).
    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
        JS::RootedValue self(cx, own_receiver(proxy, receiver, target));
        if (!JS_ForwardGetPropertyTo(cx, target, id, self, vp)) return false;
        if (vp.isObject() && &vp.toObject() == run_code->global_eval.get() && id.isString() &&
            JS_LinearStringEqualsLiteral(id.toLinearString(), "eval")) {
            vp.setObject(*run_code->eval);
        }
        return true;
    }
    bool set(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::HandleValue v, JS::HandleValue receiver,
             JS::ObjectOpResult& result) const override {
        JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
        JS::RootedValue self(cx, own_receiver(proxy, receiver, target));
        return JS_ForwardSetPropertyTo(cx, target, id, v, self, result);
    }

private:
    // The object where the shield itself is the receiver; another receiver (an object that
    // inherits from the shield) stays.
    static JS::Value own_receiver(JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleObject target) {
        if (receiver.isObject() && &receiver.toObject() == proxy) return JS::ObjectValue(*target);
        return receiver;
    }
    // Whether the key is a name that starts with the hook's. A name key is an atom, a linear
    // string whose characters are read without anything that could start a collection.
    static bool reserved(JS::HandleId id) {
        if (!id.isString() || hook_name == nullptr) return false;
        JSLinearString* name = id.toLinearString();
        const std::string& hook = *hook_name;
        if (JS::GetLinearStringLength(name) < hook.size()) return false;
        for (std::size_t i = 0; i < hook.size(); ++i) {
            if (JS::GetLinearStringCharAt(name, i) != static_cast<unsigned char>(hook[i])) return false;
        }
        return true;
    }
};

constexpr WithShield with_shield;

}  // namespace

JSObject* new_with_shield(JSContext* cx, JS::HandleObject target, const std::string& hook) {
    hook_name = &hook;
    JS::RootedValue priv(cx, JS::ObjectValue(*target));
    return js::NewProxyObject(cx, &with_shield, priv, nullptr, js::ProxyOptions().setLazyProto(true));
}

}  // namespace kv::script_host
