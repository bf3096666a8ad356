#pragma once
// Code a run makes at run time goes through the same instrumentation as its script: the run's
// global eval, Function and the generator and async function constructors are host functions
// that instrument the code first, a direct eval gets its code instrumented at the call (the
// hook's V), and the engine refuses any other code it is asked to compile at run time. The
// texts go to the tool realm and back as texts; a syntax error is made in the run's own realm,
// with the instrumenter's message or the engine's own.

#include <jsapi.h>

#include "tool_realm.hpp"

namespace kv::script_host {

// What the host functions of a run reach: the tool realm, the run's own eval (which only the
// host calls with code) and the code the instrumenter made last, which that eval may compile.
struct RunCode {
    ToolRealm* tool = nullptr;
    JS::PersistentRootedObject eval;
    JS::PersistentRootedString approved;
};
extern RunCode* run_code;

// The engine's check before it compiles code given to eval or a function constructor.
void install_runtime_code_check(JSContext* cx);

// In a run's fresh global (the current realm): the hook's V and W, the host's eval in place of
// the engine's, the host's function constructors as the constructors of the four function
// prototypes, and a Function.prototype.toString that gives a function's source as written,
// without what the instrumenter added.
bool set_up_runtime_code(JSContext* cx, JS::HandleObject global, JS::HandleObject hook, JS::HandleObject function_protos);

}  // namespace kv::script_host
