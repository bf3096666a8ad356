// Compiled without run-time type information, as the engine is: the handler derives from the
// engine's Wrapper, whose type information the engine's library does not carry.

#include "with_shield.hpp"

#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/String.h>
#include <js/Wrapper.h>

namespace kv::script_host {

namespace {

// A wrapper of the engine's family (in the object's own compartment), so that the engine's
// built-in methods, which unwrap a wrapper they are called on, reach the object.
class WithShield final : public js::Wrapper {
public:
    constexpr WithShield() : js::Wrapper(0) {}

    bool has(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* bp) const override {
        bool hook_name = false;
        if (!reserved(cx, proxy, id, hook_name)) return false;
        if (hook_name) {
            *bp = false;
            return true;
        }
        return js::Wrapper::has(cx, proxy, id, bp);
    }
    bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
             JS::MutableHandleValue vp) const override {
        JS::RootedObject target(cx, js::GetProxyTargetObject(proxy));
        JS::RootedValue self(cx, own_receiver(proxy, receiver, target));
        return JS_ForwardGetPropertyTo(cx, target, id, self, vp);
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
    // Whether the key is a name that starts with the hook's (kept in the proxy's reserved slot).
    static bool reserved(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool& out) {
        out = false;
        if (!id.isString()) return true;
        JSString* hook = js::GetProxyReservedSlot(proxy, 0).toString();
        JSString* name = id.toString();
        const std::size_t length = JS_GetStringLength(hook);
        if (JS_GetStringLength(name) < length) return true;
        for (std::size_t i = 0; i < length; ++i) {
            char16_t a = 0, b = 0;
            if (!JS_GetStringCharAt(cx, name, i, &a) || !JS_GetStringCharAt(cx, hook, i, &b)) return false;
            if (a != b) return true;
        }
        out = true;
        return true;
    }
};

constexpr WithShield with_shield;

}  // namespace

JSObject* new_with_shield(JSContext* cx, JS::HandleObject target, const std::string& hook) {
    JS::RootedString name(cx, JS_NewStringCopyN(cx, hook.data(), hook.size()));
    if (!name) return nullptr;
    JS::RootedValue priv(cx, JS::ObjectValue(*target));
    JSObject* shield = js::NewProxyObject(cx, &with_shield, priv, nullptr, js::ProxyOptions().setLazyProto(true));
    if (shield == nullptr) return nullptr;
    js::SetProxyReservedSlot(shield, 0, JS::StringValue(name));
    return shield;
}

}  // namespace kv::script_host
