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
    JS::PersistentRootedObject global_eval;  // the host's: the global's eval and the hook's W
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

// What the engine writes of instrumented code reads of the code as written: the sources of
// functions it quotes in a message without the instrumenter's pieces, and the hook's W (a read
// of eval) named eval. An error the engine made (any native error) gets its message so, in
// place, when it names the hook; the instrumented catch blocks and the prelude's hand every
// error they take to it first. False with an error pending when the message cannot be set.
bool show_error_as_written(JSContext* cx, JS::HandleValue error);
// The same for a text of the engine's (UTF-8), such as an error that ended a run.
std::string shown_as_written(JSContext* cx, const std::string& text);

}  // namespace kv::script_host
