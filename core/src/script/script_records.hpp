#pragma once
// The records that cross the boundary of one script run, and the report of a send's scripts:
// what a run is given (ScriptInput with its ScriptRequest and ScriptResponse), what it gives back
// (Output: the request as the script left it, variable changes, console lines, tests, an error),
// and ScriptReport, the changes, lines and tests of all phases of one send. Output and its
// members are read from the run's result text; the report and its members are written into the
// reply of a send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "model/string_map.hpp"

namespace kv::script {

// The request as a script sees and changes it; headers one value per name, in name order.
struct ScriptRequest {
    std::string url;
    std::string method;
    model::StringMap headers;
    std::optional<std::string> body;
    std::string body_mode;

    bool operator==(const ScriptRequest&) const = default;
};

// The response as a post-response script sees it; headers in response order, repeats kept.
struct ScriptResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t duration_ms = 0;
    // The body's JSON string form, when the caller has made it already; it is then written in
    // place of `body`, which may be left empty.
    std::string_view body_json = {};
    // The body handed to the host apart, in a sealed memory file (script_hosts.hpp SealedText):
    // its descriptor, or -1. A run's input then holds null for the body.
    int body_fd = -1;
    std::size_t body_size = 0;
    std::size_t body_lines = 0;

    bool operator==(const ScriptResponse&) const = default;
};

enum class ScriptKind { pre, post };

// The four variable maps a script sees, name to text.
struct ScriptVariables {
    model::StringMap runtime;
    model::StringMap environment;
    model::StringMap collection;
    model::StringMap globals;

    bool operator==(const ScriptVariables&) const = default;
};

// What one run is given. It refers to the caller's data and is written once, as compact JSON.
struct ScriptInput {
    ScriptKind kind = ScriptKind::pre;
    std::string_view request_name;
    const ScriptVariables* variables = nullptr;
    const ScriptRequest* request = nullptr;
    const ScriptResponse* response = nullptr;  // null in pre-request runs
};

enum class VariableScope { runtime, environment, collection, globals };

struct VariableChange {
    VariableScope scope = VariableScope::runtime;
    std::string name;
    std::optional<std::string> value;  // absent: the script removed the variable

    bool operator==(const VariableChange&) const = default;
};

struct LogLine {
    std::string level;
    std::string text;

    bool operator==(const LogLine&) const = default;
};

struct TestResult {
    std::string name;
    bool passed = false;
    std::optional<std::string> error;

    bool operator==(const TestResult&) const = default;
};

// What one run gives back.
struct Output {
    ScriptRequest request;
    std::vector<VariableChange> changes;
    std::vector<LogLine> log;
    std::vector<TestResult> tests;
    std::optional<std::string> error;

    bool operator==(const Output&) const = default;
};

// The changes, console lines and tests of all script phases of one send, in phase order.
struct ScriptReport {
    std::vector<VariableChange> changes;
    std::vector<LogLine> log;
    std::vector<TestResult> tests;

    bool operator==(const ScriptReport&) const = default;
};

// The input as compact JSON: kind, requestName, variables, request, response, every key present.
std::expected<std::string, std::string> write_script_input_json(const ScriptInput& input);

// The same text in three consecutive parts, where a response body's JSON string form made by the
// caller is not copied into the text: the text before it, those bytes, the text after it (the
// last two empty when there are no such bytes). A body handed over apart is null here.
struct ScriptInputParts {
    std::string before;
    std::string_view body;
    std::string after;
};
std::expected<ScriptInputParts, std::string> write_script_input_parts(const ScriptInput& input);

// The `response` member of the input: null, or the response object. With `body_at`, a body's
// JSON string form of the caller's is left out, and `body_at` says where it belongs.
void write_script_response_json(base::JsonWriter& w, const ScriptResponse* response, std::size_t* body_at = nullptr);

// A run's result text as an Output: members in any order, unknown ones skipped, repeats refused,
// white space allowed after the object and nothing else.
std::expected<Output, std::string> read_output_text(std::string_view text);

// `"script":{…}` (compact) into the reply object open in `w`.
void write_script_report_field_json(base::JsonWriter& w, const ScriptReport& report);
// The report alone as compact JSON text.
std::string script_report_json_text(const ScriptReport& report);

KV_DECLARE_JSON_FORMS(ScriptRequest);
KV_DECLARE_JSON_FORMS(VariableChange);
KV_DECLARE_JSON_FORMS(LogLine);
KV_DECLARE_JSON_FORMS(TestResult);
KV_DECLARE_JSON_FORMS(Output);
KV_DECLARE_JSON_FORMS(ScriptReport);

}  // namespace kv::script

template <>
struct kv::base::Enum<kv::script::VariableScope> {
    static constexpr std::string_view name = "VariableScope";
    static constexpr std::array<std::pair<std::string_view, kv::script::VariableScope>, 4> variants{{
        {"runtime", kv::script::VariableScope::runtime},
        {"environment", kv::script::VariableScope::environment},
        {"collection", kv::script::VariableScope::collection},
        {"globals", kv::script::VariableScope::globals},
    }};
};

template <>
struct kv::base::Record<kv::script::ScriptRequest> {
    using R = kv::script::ScriptRequest;
    static constexpr std::string_view name = "ScriptRequest";
    static constexpr auto fields = std::make_tuple(
        required_field("url", &R::url), required_field("method", &R::method), required_field("headers", &R::headers),
        optional_field("body", &R::body), required_field("bodyMode", &R::body_mode));
};

template <>
struct kv::base::Record<kv::script::VariableChange> {
    using R = kv::script::VariableChange;
    static constexpr std::string_view name = "VariableChange";
    static constexpr auto fields = std::make_tuple(required_field("scope", &R::scope), required_field("name", &R::name),
                                                   optional_field("value", &R::value));
};

template <>
struct kv::base::Record<kv::script::LogLine> {
    using R = kv::script::LogLine;
    static constexpr std::string_view name = "LogLine";
    static constexpr auto fields = std::make_tuple(required_field("level", &R::level), required_field("text", &R::text));
};

template <>
struct kv::base::Record<kv::script::TestResult> {
    using R = kv::script::TestResult;
    static constexpr std::string_view name = "TestResult";
    static constexpr auto fields = std::make_tuple(required_field("name", &R::name), required_field("passed", &R::passed),
                                                   optional_field("error", &R::error));
};

template <>
struct kv::base::Record<kv::script::Output> {
    using R = kv::script::Output;
    static constexpr std::string_view name = "Output";
    static constexpr auto fields = std::make_tuple(
        required_field("request", &R::request), required_field("changes", &R::changes), required_field("log", &R::log),
        required_field("tests", &R::tests), optional_field("error", &R::error));
};

template <>
struct kv::base::Record<kv::script::ScriptReport> {
    using R = kv::script::ScriptReport;
    static constexpr std::string_view name = "ScriptReport";
    static constexpr auto fields = std::make_tuple(required_field("changes", &R::changes), required_field("log", &R::log),
                                                   required_field("tests", &R::tests));
};
