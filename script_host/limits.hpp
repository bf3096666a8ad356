#pragma once
// The ends of a run that no script can catch: the loop and recursion limits that instrumented
// code reaches through the run's hook, the engine's stack quota and memory, code refused, a
// failure of the instrumenter, and a stop from the program. Each ends the run through the
// engine's termination (a native that returns false with no exception pending), which unwinds
// every frame without running a catch or finally block; the host then reports the reason.

#include <jsapi.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kv::script_host {

// Why a run ended uncatchably; none while it runs normally.
enum class Limit { none, loops, recursion, stack, memory, refused, panic, stopped };

// The run in progress, on the engine's thread; the stop fields are set by the signal thread.
extern std::atomic<long> current_run;  // counted from 1, as the program counts its requests
extern std::atomic<long> stop_for;     // the run a stop signal was meant for
extern std::atomic<bool> out_of_memory;
extern Limit limit;
extern std::string limit_trace;
extern std::string panic_text;  // the text after "EnginePanic: " of Limit::panic
extern JSContext* engine;

// The reply text of a run that ran out of memory.
inline constexpr const char* out_of_memory_text = "EnginePanic: out of memory";

// Call-trace entries recorded with an error.
inline constexpr std::uint32_t max_trace = 50;
// Nested calls of counted functions a run may make.
inline constexpr int max_depth = 512;

// Clears the state of the last run.
void start_run();
// The reply text of the limit that ended the run, with its call trace.
std::string limit_reply_text();
// "\n    at {entry}" lines of a saved stack, at most max_trace of them.
std::string trace_lines(JSContext* cx, JS::HandleObject stack);
std::string current_trace(JSContext* cx);

// Ends the run for that reason, with the current call trace; always false.
bool end_run(JSContext* cx, Limit why);
// Ends the run as an internal failure with that text; always false.
bool end_run_with_panic(JSContext* cx, std::string text);

// Whether a value is the engine's error for a native stack overflow (one it raised itself).
bool is_over_recursion(JSContext* cx, JS::HandleValue value);

// The interrupt, out-of-memory and promise-rejection callbacks of the context.
void install_limit_callbacks(JSContext* cx);

// The principals of every run's global: they exist so that the engine asks the host, through the
// security callback below, whether they subsume the frame it blames an error on. The engine asks
// that for each error it raises itself, a stack overflow among them, before any script can see
// the error; the answer is always yes.
JSPrincipals* run_principals();
// The `subsumes` security callback: a question asked with the stack at its limit comes from the
// engine raising its over-recursion error, and the run ends with the stack-size limit however
// the script then meets the error (a catch, a promise that drops it, an iterator's close that
// discards it).
bool principals_subsume(JSPrincipals* first, JSPrincipals* second);

// The hook of one run: an object without prototype holding the depth `d` and the natives L
// (a limit was reached), C (a catch block's exception), S (sets the depth, gives back a value).
JSObject* make_hook(JSContext* cx);
// Counts every resumption of the generators of a prototype (its next, return and throw) as one
// call deeper for as long as the generator runs: a generator's frame is entered and left at each
// of them, so the depth stays exact across its yields.
bool count_resumptions(JSContext* cx, JS::HandleObject hook, JS::HandleObject generator_prototype);

}  // namespace kv::script_host
