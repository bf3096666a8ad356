/*
 * Turns a failed exchange into words: a category, a fixed sentence telling the user what to check,
 * and the joined cause texts for logs. The sentence comes from a ladder of tests: the timeout
 * flag, words found in the causes, the innermost I/O kind, the connect flag and last the failure's
 * kind. The first match wins, so the order of the tests decides what the user reads.
 */
#include "http/transport_error.hpp"

#include <string>
#include <utility>

namespace kv::http {

namespace {

constexpr std::string_view timeout_message = "The server did not respond in time. Check its availability and your network.";
constexpr std::string_view client_certificate_message =
    "The server requires or rejected a client certificate. Check the mTLS profile for this API domain.";
constexpr std::string_view not_verified_message =
    "The TLS certificate could not be verified. Check the server certificate, trusted CA and mTLS profile.";
constexpr std::string_view closed_early_message =
    "The server closed the connection before the response was complete. Check the server, network and TLS/mTLS "
    "settings.";
constexpr std::string_view refused_message =
    "The connection was refused. Check the API address, port and whether the server is running.";
constexpr std::string_view cannot_connect_message =
    "Could not connect to the server. Check the API address, network, proxy and TLS/mTLS settings.";
constexpr std::string_view interrupted_message =
    "The response was interrupted or could not be read. No complete response was received.";
constexpr std::string_view other_message =
    "The request could not be completed. Check the server, network and TLS/mTLS settings.";

// The causes' texts, ASCII letters lower-cased, with nothing between them.
std::string cause_text(const TransportError& error) {
    std::string text;
    for (const TransportCause& cause : error.causes) {
        for (char ch : cause.text) text.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
    return text;
}

// The word has to be given in lower case: cause_text has lowered the text, and the search itself
// is exact.
bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

}  // namespace

TransportError building_error(std::string text) {
    TransportError e;
    e.kind = TransportKind::building;
    e.causes.push_back({std::move(text), std::nullopt});
    return e;
}

// Causes run from outermost to innermost, so overwriting on each hit leaves the deepest known
// kind: other, none, connection_refused yields connection_refused. The result is empty when no
// cause has a kind.
std::optional<IoKind> TransportError::last_io_kind() const {
    std::optional<IoKind> last;
    for (const TransportCause& cause : causes) {
        if (cause.io_kind) last = cause.io_kind;
    }
    return last;
}

std::string TransportError::text() const {
    std::string out;
    for (const TransportCause& cause : causes) {
        // Skipping empty texts keeps the separator from doubling: "a", "" and "b" give "a: b".
        if (cause.text.empty()) continue;
        if (!out.empty()) out += ": ";
        out += cause.text;
    }
    return out;
}

std::string_view send_error_category(const TransportError& error) {
    if (error.timeout) return "timeout";
    if (error.connect) return "connect";
    return "request";
}

std::string_view send_error_message(const TransportError& error) {
    if (error.timeout) return timeout_message;
    const std::string text = cause_text(error);
    const std::optional<IoKind> io = error.last_io_kind();
    // The alert names come before the plain word: both contain "certificate".
    if (has(text, "certificaterequired") || has(text, "certificate required") || has(text, "badcertificate")) {
        return client_certificate_message;
    }
    // Comes before the connect test, so a certificate problem met during the handshake gets its
    // own sentence instead of the general one.
    if (has(text, "certificate") || has(text, "unknownissuer")) return not_verified_message;
    if (io == IoKind::unexpected_eof || has(text, "close_notify") || has(text, "unexpected eof") ||
        has(text, "connection closed before")) {
        return closed_early_message;
    }
    // Tested before the connect flag, which would otherwise hide this more precise sentence when
    // both apply.
    if (io == IoKind::connection_refused) return refused_message;
    if (error.connect) return cannot_connect_message;
    // There is no default label, so a compiler can warn when a new kind is added without a choice
    // here.
    switch (error.kind) {
        case TransportKind::building: return invalid_request_message;
        case TransportKind::body:
        case TransportKind::decode: return interrupted_message;
        case TransportKind::request:
        case TransportKind::redirect:
        case TransportKind::status:
        case TransportKind::upgrade: break;
    }
    return other_message;
}

std::string describe_send_error(const TransportError& error) {
    std::string out(send_error_category(error));
    out += ": ";
    out += send_error_message(error);
    return out;
}

}  // namespace kv::http
