/*
 * Writes the JSON bodies of error answers and turns a MockResponse record into the HttpAnswer that
 * goes out. Bodies are appended member by member to one string, with no JSON value built in
 * between. The last step checks status and headers, and one bad header replaces the whole answer
 * with the fixed 500.
 */
#include "mock/answer.hpp"

#include "base/http_grammar.hpp"
#include "base/json_write.hpp"

namespace kv::mock {

namespace {

void append_member(std::string& out, std::string_view key, std::string_view value) {
    // The size stands for "a member came before": `out` must start as the lone "{", so at size 1
    // no comma is written, and after the first member one is.
    if (out.size() > 1) out += ',';
    base::append_json_string(out, key);
    out += ':';
    base::append_json_string(out, value);
}

}  // namespace

std::string mock_error_body(std::string_view code, std::string_view message) {
    std::string out = "{";
    append_member(out, "code", code);
    append_member(out, "message", message);
    out += '}';
    return out;
}

std::string mock_error_body(std::string_view code, std::string_view detail, std::string_view message) {
    std::string out = "{";
    append_member(out, "code", code);
    append_member(out, "detail", detail);
    append_member(out, "message", message);
    out += '}';
    return out;
}

MockResponse mock_error_response(std::uint16_t status, std::string_view code, std::string_view message,
                                 TrafficSource source) {
    MockResponse answer;
    answer.status = status;
    answer.headers = {{"content-type", "application/json"}};
    answer.body = mock_error_body(code, message);
    answer.source = source;
    return answer;
}

HttpAnswer fallback_answer() {
    return HttpAnswer{500, {}, mock_error_body("mock_error", "cannot build response")};
}

bool can_send(const MockResponse& answer) {
    // 199 and 1000 are refused, 200 and 999 pass; the body plays no part in the check.
    if (answer.status < 200 || answer.status > 999) return false;
    for (const auto& [name, value] : answer.headers) {
        if (!base::is_field_name(name) || !base::is_field_value(value)) return false;
    }
    return true;
}

HttpAnswer build_mock_response(MockResponse answer) {
    // Must come before the moves below, which take the headers it reads. Route, request path,
    // upstream URL and source are dropped here.
    if (!can_send(answer)) return fallback_answer();
    return HttpAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace kv::mock
