#pragma once
// The HTTP server of a mock session on 127.0.0.1: a listener bound before anything else of the
// session is built, then serving every request through handle_mock_request. Responses are
// framed here: a Content-Length on every answer (none of the answer's own framing headers), a
// date, no body bytes for HEAD, 204 and 304.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "mock/answer.hpp"
#include "mock/server_state.hpp"

namespace kv::base {
class Runtime;
}

namespace kv::mock {

// Longest request head read; a longer one gets 431 and the connection closes.
inline constexpr std::size_t request_head_limit = 64 * 1024;

// Bounds on what one connection may hold of the server; the tests shorten the times.
struct MockServerLimits {
    // From the start of the wait for a request (the connection opened, or the last answer sent)
    // to its whole head; a connection idle or sending its head slowly for longer is closed.
    std::chrono::milliseconds head_timeout{30'000};
    // The longest pause in the bytes of a body read or an answer written.
    std::chrono::milliseconds transfer_timeout{30'000};
    // A body read or an answer written is given this long as a whole, and one second more for
    // every `min_transfer_rate` bytes it has moved: a client that trickles a few bytes now and
    // then cannot hold its connection, however short its pauses. (The 30 s that a request has
    // always had, at the least rate of other servers of this kind; a body of 32 MB then has hours,
    // and on 127.0.0.1 goes in well under a second.)
    std::chrono::milliseconds transfer_deadline{30'000};
    std::size_t min_transfer_rate = 500;
    // How long accepting pauses when the process has run out of descriptors.
    std::chrono::milliseconds accept_backoff{250};
    // Connections open at once. A new client past that many takes the place of the connection
    // idle longest (one waiting for a request, none in progress), which is closed; while none is
    // idle, new clients wait in the listen queue. 0: half the soft descriptor limit, from 16 to
    // 4,096.
    std::size_t max_connections = 0;
};

class MockListener {
public:
    virtual ~MockListener() = default;
    // The port actually bound.
    virtual std::uint16_t port() const = 0;
    // Starts accepting connections, each served with the state.
    virtual void serve(std::shared_ptr<MockServerState> state) = 0;
    // Closes the listener before it returns (so the port can be bound again at once); open
    // connections close when idle, busy ones after their current answer. Any thread.
    virtual void close() noexcept = 0;
};

// Binds 127.0.0.1 at `port` (0: a free port) with SO_REUSEADDR. Failures: "mock_error" with
// "cannot bind port {}" (the port asked for), "cannot configure listener" or "cannot read
// listener address", the system's text as detail; the listener is then closed.
base::Result<std::shared_ptr<MockListener>> bind_mock_listener(base::Runtime& runtime, std::uint16_t port,
                                                               const MockServerLimits& limits = {});

// The bytes of one response: status line with the standard reason phrase (none for a code
// without one), the answer's headers but content-length and transfer-encoding, a date unless
// the answer has one, the Content-Length (not for 204 and 304), "connection: close" when asked,
// then the body (not for HEAD, 204 and 304).
std::string frame_response(const HttpAnswer& answer, bool head_request, bool close);
// The same bytes appended to `out`.
void append_response(std::string& out, const HttpAnswer& answer, bool head_request, bool close);

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 16:30:00 GMT"), made once a second by
// each thread; the text stays the thread's own and changes with the next second.
const std::string& imf_fixdate_now();

}  // namespace kv::mock
