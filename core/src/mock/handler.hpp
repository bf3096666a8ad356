#pragma once
// The one request handler of the mock server. The HTTP server hands it every request it
// accepts, with a way to read the body; the handler checks the Host header, reads the body,
// waits the latency, injects failures, finds the route, answers from an example or through the
// real API, records, stores the traffic entry and gives the answer to send. It never fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "mock/answer.hpp"
#include "mock/server_state.hpp"

namespace kv::mock {

// The largest request body read.
inline constexpr std::size_t request_body_limit = 33'554'432;

struct MockRequestHead {
    std::string method;  // as received
    std::string target;  // the request target as received, query included
    HeaderPairs headers; // as received, in order
};

// The whole body, or the status that refuses it: 413 when it is longer than the limit or was
// cut off, 400 for chunked framing that is broken, 431 for a chunk line or trailer too large.
using BodyRead = std::expected<std::string, std::uint16_t>;
using BodyReader = std::move_only_function<base::Task<BodyRead>()>;

// Whether the first Host header (none at all passes) names localhost, a name under .localhost
// or an IP address; any other name, and a value that is no URI authority, fails.
bool check_mock_host(const HeaderPairs& headers);

// The path of a request target, a part of it: origin form up to "?", "/" for an absolute form
// without path, empty for any other form.
std::string_view target_path(std::string_view target);
// The text after the first "?", absent without one.
std::optional<std::string> target_query(std::string_view target);

// The answer as the server sends it (the fallback when it cannot be sent as built). Called on
// the runtime's io threads; waits without holding them. An empty reader stands for a request
// whose head ended it: its body is empty.
base::Task<HttpAnswer> handle_mock_request(std::shared_ptr<MockServerState> state, MockRequestHead head,
                                           BodyReader read_body);

// Hands over an answer as the server sends it: status, headers and body.
using AnswerSender = std::function<void(std::uint16_t status, const HeaderPairs& headers, std::string_view body)>;

// The same answer, traffic entry and event, for a request without a body, when the session can
// give it without waiting (mode "mock" without latency): then the caller needs no coroutine of
// its own. `send` is handed the answer as the server sends it (it frames it; the traffic entry
// is stored after it returns); `rules` is the caller's snapshot of the session's rules, brought
// up to date here. False, and nothing done, when the request has to go through
// handle_mock_request.
bool answer_mock_request_at_once(const std::shared_ptr<MockServerState>& state, const MockRequestHead& head,
                                 RulesSnapshot& rules, const AnswerSender& send);

}  // namespace kv::mock
