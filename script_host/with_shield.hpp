#pragma once
// The object a with statement of instrumented code is given in place of its own (hook.O).

#include <jsapi.h>

#include <string>

namespace kv::script_host {

// A with statement's object stands first in the scope of every name the statement's body reads,
// the hook's names included. The shield is a proxy of the object that answers that it has no name
// that starts with `hook`, so that those names reach their bindings and the object (or any proxy
// in its prototype chain) never sees them, and that hands everything else to the object, built-in
// methods called on it (a Date's, a String's) included. Properties are read and written with the
// object as the receiver, as the statement would read and write them; only a function called by
// its bare name inside the body gets the shield as `this`. The run's global eval, read through
// the shield, reads as the engine's own, so that `eval(code)` in the body is a direct eval where
// it is one without the limits (the instrumented call hands it its code instrumented). Null with
// the engine's error pending when it cannot be made.
// `hook` is kept by reference and must outlive every shield.
JSObject* new_with_shield(JSContext* cx, JS::HandleObject target, const std::string& hook);

}  // namespace kv::script_host
