#pragma once
// One script run: the source built around the user's script, run in a fresh engine global in a
// script-host process under the four limits, and its result text decoded as an Output.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "script/script_records.hpp"

namespace kv::script {

class ScriptStop;

// The fixed JavaScript API placed before every user script (CR LF line ends).
extern const std::string_view script_prelude;

// The source of one run in three pieces: everything before the user's script (the input line,
// the prelude, the start of the wrapper), the script unchanged, and the rest of the wrapper.
struct ScriptSource {
    std::string head;
    std::size_t prelude_at = 0;  // where the prelude stands in head
    std::string_view script;
    std::string tail;

    std::string whole() const { return head + std::string(script) + tail; }
};

// The source for an input already written as JSON text; fails when the text cannot be written as
// a string literal. A run does not send this text: the host is given the input's JSON text and
// the other pieces, and binds the input as this source's input line would.
std::expected<ScriptSource, std::string> script_source(std::string_view input_json, std::string_view script);

// The run itself: an Output (whose error may be set) or an AppError. With a stop handle that is
// stopped, the run fails with stop_message's text as a script error. A host process that dies
// during the run throws ScriptHostDied (script_hosts.hpp), for the job to end abnormally.
base::Result<Output> run_script_engine(std::string_view phase, std::string_view script, const ScriptInput& input,
                                       const ScriptStop* stop = nullptr);

// A failed run: the error, and the console lines when the script itself failed.
struct ScriptFailure {
    base::AppError error;
    std::vector<LogLine> log;
};

// An Output without error, or the failure: a script error text becomes "{phase}: {text}" with
// the run's console lines; its request, changes and tests are dropped.
std::expected<Output, ScriptFailure> run_script(std::string_view phase, std::string_view script, const ScriptInput& input,
                                                const ScriptStop* stop = nullptr);

}  // namespace kv::script
