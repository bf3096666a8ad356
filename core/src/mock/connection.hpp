#pragma once
// A client connection of the mock server as its listener (mock/server.cpp) keeps it: started,
// stopped, closed to make room for a new client, asked since when it has been idle, and closed
// when its current wait has passed its deadline. The connection itself, which reads each request
// within its deadlines, has it answered and writes the answer, is in mock/connection.cpp; so is
// the framing of answers: a Content-Length on every answer (none of the answer's own framing
// headers), a date, no body bytes for HEAD, 204 and 304.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/task.hpp"
#include "mock/answer.hpp"
#include "mock/server_limits.hpp"
#include "mock/server_state.hpp"

namespace kv::mock {

class Connection;

// Told when a connection has closed, so that a full listener accepts again; and, while the
// listener is full with no connection idle, when one turns idle, so that a waiting client can
// take its place.
class ConnectionOwner {
public:
    virtual void connection_ended(Connection& connection) noexcept = 0;
    virtual void connection_idle() noexcept = 0;

protected:
    ~ConnectionOwner() = default;
};

// Set by a full listener while it has no idle connection to close for a new client; read by
// every connection as it turns idle.
struct IdleWanted {
    std::atomic<bool> wanted{false};
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Connection() = default;

    virtual boost::asio::any_io_executor executor() = 0;

    // Serves requests until the client, a deadline or the listener ends the connection, then
    // tells the owner and closes the socket.
    virtual base::Task<void> run() = 0;

    // Any thread: an idle connection closes now, a busy one after its answer.
    virtual void stop() = 0;

    // Any thread: closes the connection to make room for a new client, as stop() does; false
    // when it was stopping already.
    virtual bool evict() = 0;

    // While the connection waits for a request: since when it has had nothing to do (its last
    // answer went out, or it was accepted), as the steady clock's count. 0 while a request is in
    // progress or the connection is stopping.
    virtual Clock::rep idle_since() const = 0;

    // Any thread: closes the connection when its current wait has passed its deadline.
    virtual void expire_if_due(Clock::time_point now) = 0;

    // Kept by the listener, under its lock: the connection has told it that it ended; it was
    // closed to make room and is counted among those closing.
    bool owner_saw_end = false;
    bool owner_evicted = false;
};

// A connection on an accepted socket, serving with the state within the limits; run() starts it.
std::shared_ptr<Connection> make_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<MockServerState> state,
                                            const MockServerLimits& limits, std::weak_ptr<ConnectionOwner> owner,
                                            std::shared_ptr<const IdleWanted> idle_wanted);

// The bytes of one response: status line with the standard reason phrase (none for a code
// without one), the answer's headers but content-length and transfer-encoding, a date unless
// the answer has one, the Content-Length (not for 204 and 304), "connection: close" when asked,
// then the body (not for HEAD, 204 and 304).
std::string frame_response(const HttpAnswer& answer, bool head_request, bool close);
// The same bytes appended to `out`.
void append_response(std::string& out, const HttpAnswer& answer, bool head_request, bool close);
// The same from the answer's parts.
void append_response(std::string& out, std::uint16_t status, const HeaderPairs& headers, std::string_view body,
                     bool head_request, bool close);

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 16:30:00 GMT"), made once a second by
// each thread; the text stays the thread's own and changes with the next second.
const std::string& imf_fixdate_now();

}  // namespace kv::mock
