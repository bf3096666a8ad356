#include "script/script_run.hpp"

#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "script/script_hosts.hpp"
#include "script/script_stop.hpp"

namespace kv::script {

namespace {

// The wrapper around the user's script: lines 3 to 6 of the source before it, 8 to 12 after it.
constexpr std::string_view wrapper_start = "\nvar __error = null;\ntry {\n(function () {\n";
constexpr std::string_view wrapper_end =
    "\n})();\n"
    "} catch (e) {\n"
    "  __error = e && e.name !== undefined && e.message !== undefined ? e.name + \": \" + e.message : String(e);\n"
    "}\n"
    "__finish(__error);";

}  // namespace

std::expected<ScriptSource, std::string> script_source(std::string_view input_json, std::string_view script) {
    ScriptSource source;
    source.head.reserve(input_json.size() + input_json.size() / 8 + script_prelude.size() + 64);
    source.head += "var __input = ";
    base::append_json_string(source.head, input_json);
    source.head += ";\n";
    source.prelude_at = source.head.size();
    source.head += script_prelude;
    source.head += wrapper_start;
    source.script = script;
    source.tail = wrapper_end;
    return source;
}

base::Result<Output> run_script_engine(std::string_view phase, std::string_view script, const ScriptInput& input,
                                       const ScriptStop* stop) {
    auto input_json = write_script_input_parts(input);
    if (!input_json) return base::fail(base::app_error_with_detail("internal_error", "cannot encode script input", input_json.error()));
    // The host is given the input's JSON text itself and binds it as the input line of
    // script_source would: the text is not escaped into a string literal here, nor parsed as
    // source there. A response body's JSON string form goes out from the caller's own bytes.
    // A body handed over apart goes as its sealed file; the host maps it when the script reads it.
    EnginePieces pieces{input_json->before, script_prelude,     wrapper_start,      script,
                        wrapper_end,        input_json->body, input_json->after};
    if (input.response != nullptr && input.response->body_fd >= 0) {
        pieces.body_fd = input.response->body_fd;
        pieces.body_size = input.response->body_size;
        pieces.body_lines = input.response->body_lines;
    }
    auto reply = ScriptHosts::shared().run(phase, pieces, stop);
    if (!reply) return base::fail(std::move(reply.error()));
    if (reply->stopped) {
        return base::fail(base::app_error_from_string(
            "script_error", stop_message(phase, stop != nullptr && stop->reason() ? *stop->reason() : StopReason::cancel)));
    }
    if (!reply->completed) return base::fail(script_error_for_phase(phase, reply->text));
    auto output = read_output_text(reply->text);
    if (!output) return base::fail(base::app_error_with_detail("internal_error", "cannot decode script output", output.error()));
    return std::move(*output);
}

std::expected<Output, ScriptFailure> run_script(std::string_view phase, std::string_view script, const ScriptInput& input,
                                                const ScriptStop* stop) {
    auto output = run_script_engine(phase, script, input, stop);
    if (!output) return std::unexpected(ScriptFailure{std::move(output.error()), {}});
    if (output->error) {
        return std::unexpected(ScriptFailure{script_error_for_phase(phase, *output->error), std::move(output->log)});
    }
    return std::move(*output);
}

}  // namespace kv::script
