#include "mock/answer.hpp"

#include <algorithm>

#include "base/json_write.hpp"

namespace kv::mock {

namespace {

// tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Field values may hold any byte but the control bytes (tab excepted) and DEL.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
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
    if (answer.status < 200 || answer.status > 999) return false;
    for (const auto& [name, value] : answer.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) return false;
    }
    return true;
}

HttpAnswer build_mock_response(MockResponse answer) {
    if (!can_send(answer)) return fallback_answer();
    return HttpAnswer{answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace kv::mock
