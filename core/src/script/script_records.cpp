/*
 * Turns the data of one script run into compact JSON and reads the run's result back. One writer
 * builds the input for both public forms, whole or in three parts, so their layout cannot drift
 * apart. The parts form passes an offset down to the response writer, which leaves a gap where the
 * body belongs; the finished text is then cut at that gap. Encoding and decoding failures come
 * back as error strings, except in the report text, which falls back to an empty report.
 */
#include "script/script_records.hpp"

#include <nlohmann/json.hpp>

namespace kv::script {

KV_DEFINE_JSON_FORMS(ScriptRequest);
KV_DEFINE_JSON_FORMS(VariableChange);
KV_DEFINE_JSON_FORMS(LogLine);
KV_DEFINE_JSON_FORMS(TestResult);
KV_DEFINE_JSON_FORMS(Output);
KV_DEFINE_JSON_FORMS(ScriptReport);

void write_script_response_json(base::JsonWriter& w, const ScriptResponse* response, std::size_t* body_at) {
    if (response == nullptr) {
        w.null();
        return;
    }
    w.begin_object();
    w.member("status", response->status);
    w.key("headers").begin_array();
    // Each header is a [name, value] pair in an array, since an object would lose repeated names.
    for (const auto& [name, value] : response->headers) w.begin_array().string(name).string(value).end_array();
    w.end_array();
    if (body_at != nullptr && response->body_fd >= 0) {
        w.key("body").json_text({});
        *body_at = w.size();
    } else if (response->body_json.empty()) {
        w.member("body", response->body);
    } else if (body_at == nullptr) {
        w.key("body").json_text(response->body_json);
    } else {
        // The empty text leaves the key without a value, so the output is valid JSON only once the
        // caller puts the body at this offset.
        w.key("body").json_text({});
        *body_at = w.size();
    }
    w.member("durationMs", response->duration_ms);
    w.end_object();
}

namespace {

std::expected<std::string, std::string> write_input(const ScriptInput& input, std::size_t* body_at) {
    static const ScriptVariables no_variables;
    static const ScriptRequest no_request;
    const ScriptVariables& variables = input.variables != nullptr ? *input.variables : no_variables;
    const ScriptRequest& request = input.request != nullptr ? *input.request : no_request;
    base::JsonWriter w(base::JsonStyle::compact);
    w.begin_object();
    w.member("kind", input.kind == ScriptKind::pre ? "pre" : "post");
    w.member("requestName", input.request_name);
    w.key("variables").begin_object();
    w.member("runtime", variables.runtime);
    w.member("environment", variables.environment);
    w.member("collection", variables.collection);
    w.member("globals", variables.globals);
    w.end_object();
    w.key("request").begin_object();
    w.member("url", request.url);
    w.member("method", request.method);
    w.member("headers", request.headers);
    w.member("body", request.body);
    w.member("bodyMode", request.body_mode);
    w.end_object();
    w.key("response");
    write_script_response_json(w, input.response, body_at);
    w.end_object();
    return std::move(w).finish();
}

}  // namespace

std::expected<std::string, std::string> write_script_input_json(const ScriptInput& input) { return write_input(input, nullptr); }

// For a body_json of "hi" with its quotes and a duration of 12, `before` ends in "body":, `body`
// is "hi" and `after` is ,"durationMs":12}}.
std::expected<ScriptInputParts, std::string> write_script_input_parts(const ScriptInput& input) {
    std::size_t body_at = std::string::npos;
    auto text = write_input(input, &body_at);
    if (!text) return std::unexpected(std::move(text.error()));
    ScriptInputParts parts;
    if (body_at != std::string::npos) {
        // An offset is set only for a non-null response. `body` may view the caller's bytes, which
        // must outlive the parts.
        parts.body = input.response->body_fd >= 0 ? std::string_view("null") : input.response->body_json;
        // The tail must be copied before the resize cuts it off.
        parts.after = text->substr(body_at);
        text->resize(body_at);
    }
    parts.before = std::move(*text);
    return parts;
}

std::expected<Output, std::string> read_output_text(std::string_view text) { return base::read_json_text<Output>(text); }

void write_script_report_field_json(base::JsonWriter& w, const ScriptReport& report) {
    w.key("script");
    w.value(report);
}

std::string script_report_json_text(const ScriptReport& report) {
    base::JsonWriter w(base::JsonStyle::compact);
    w.value(report);
    auto text = std::move(w).finish();
    return text ? std::move(*text) : std::string(R"({"changes":[],"log":[],"tests":[]})");
}

}  // namespace kv::script
