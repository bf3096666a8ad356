#pragma once
// A failed exchange of the HTTP client, as the client classifies it, and the one sentence that
// tells the user what went wrong and what to check.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::http {

// Where in the exchange the failure arose.
enum class TransportKind {
    building,  // the request could not be built; nothing was sent
    request,   // sending, connecting or waiting for the response head failed
    redirect,  // the redirect policy stopped the exchange
    status,
    body,      // the body could not be sent or the response body not received
    decode,
    upgrade,
};

// The operating system's I/O error behind a cause, as far as it is known.
enum class IoKind {
    connection_refused,
    connection_reset,
    unexpected_eof,
    timed_out,
    other,
};

struct TransportCause {
    std::string text;
    std::optional<IoKind> io_kind;
};

struct TransportError {
    TransportKind kind = TransportKind::request;
    // The client's time limit ran out, or a cause timed out.
    bool timeout = false;
    // It arose while the connection was being set up (resolving, TCP, TLS handshake, proxy tunnel).
    bool connect = false;
    // The underlying errors, outermost first.
    std::vector<TransportCause> causes;
    // The final response head had arrived when the exchange failed (the body was being read),
    // with its status code; 0 while no head arrived.
    bool head_complete = false;
    int status = 0;

    // The I/O kind of the last cause that has one.
    std::optional<IoKind> last_io_kind() const;
    // The causes' texts joined by ": ", for details and logs.
    std::string text() const;
};

// A request that could not be built, with its one cause: nothing was sent.
TransportError building_error(std::string text);

// The sentence of a request whose URL or headers cannot be sent.
inline constexpr std::string_view invalid_request_message =
    "The request URL or headers are invalid. Check the request configuration.";

// "timeout", "connect" or "request".
std::string_view send_error_category(const TransportError& error);
// One of the fixed sentences that say what to check.
std::string_view send_error_message(const TransportError& error);
// "{category}: {message}".
std::string describe_send_error(const TransportError& error);

}  // namespace kv::http
