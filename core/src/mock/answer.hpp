#pragma once
// Every answer of the mock server, from an example, from the real API or an error of its own, as
// one record before it becomes an HTTP response; the JSON body of the error answers; and the
// checked response that the server sends, with the fixed fallback when an answer cannot be sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace kv::mock {

// Where an answer came from: an example (and the 404s "no_route", "no_examples"), the real API,
// an injected failure, or another error of the mock server.
enum class TrafficSource { mock, proxy, chaos, error };

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct MockResponse {
    std::uint16_t status = 200;
    HeaderPairs headers;  // in order; a name may repeat
    std::string body;     // bytes
    std::optional<std::string> route;         // name of the request whose route matched first
    std::optional<std::string> request_path;  // that request's file path, "/" separators
    std::optional<std::string> upstream_url;  // the real API's URL that was called
    TrafficSource source = TrafficSource::mock;

    bool operator==(const MockResponse&) const = default;
};

// The compact {"code","message"} body of an error answer.
std::string mock_error_body(std::string_view code, std::string_view message);
// The pass-through failure's body, {"code","detail","message"}.
std::string mock_error_body(std::string_view code, std::string_view detail, std::string_view message);

// An error answer: that body and the single header content-type: application/json.
MockResponse mock_error_response(std::uint16_t status, std::string_view code, std::string_view message,
                                 TrafficSource source);

// The answer as the server sends it; the server adds framing (content length, date).
struct HttpAnswer {
    std::uint16_t status = 200;
    HeaderPairs headers;
    std::string body;

    bool operator==(const HttpAnswer&) const = default;
};

// The 500 sent in place of an answer that cannot be sent: no headers, the body
// {"code":"mock_error","message":"cannot build response"}.
HttpAnswer fallback_answer();

// Whether the answer can be sent as built: its status is 200 to 999 (a final 1xx would leave the
// client waiting), every header name an HTTP token and every value free of control bytes but tab.
bool can_send(const MockResponse& answer);

// The answer, consumed, when it can be sent as built; otherwise the fallback answer.
HttpAnswer build_mock_response(MockResponse answer);

}  // namespace kv::mock

template <>
struct kv::base::Enum<kv::mock::TrafficSource> {
    using S = kv::mock::TrafficSource;
    static constexpr std::string_view name = "TrafficSource";
    static constexpr std::array<std::pair<std::string_view, S>, 4> variants{{
        {"mock", S::mock},
        {"proxy", S::proxy},
        {"chaos", S::chaos},
        {"error", S::error},
    }};
};
