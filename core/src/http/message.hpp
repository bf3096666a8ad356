#pragma once
// The messages of an exchange: a request as a client sends it (its headers and its body, held
// whole or read while it is sent) and the final response, or the transport's failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "http/transport_error.hpp"

namespace kv::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// A request body read piece by piece while it is sent (a multipart form with its files). The
// client calls its read on its own transfer thread, which must never block: a source whose next
// bytes are not there yet answers `pending` and later calls the wake function it was given (from
// any thread), and the transfer waits, paused, until then. A request that is sent again (a
// redirect that keeps its body, a retry on a fresh connection) reads it again from the start.
class BodySource {
public:
    // What read answers while the next bytes are still being fetched.
    static constexpr std::size_t pending = static_cast<std::size_t>(-1);

    virtual ~BodySource() = default;
    // The length in bytes, when it is known before sending (then sent as Content-Length).
    virtual std::optional<std::uint64_t> size() const = 0;
    // Goes on from byte `offset`; false when the source cannot. Never blocks.
    virtual bool seek(std::uint64_t offset) = 0;
    // Up to `capacity` bytes into `out`; 0 at the end; `pending` when none are there yet;
    // nothing when the source failed, which ends the exchange as a transport failure.
    virtual std::optional<std::size_t> read(char* out, std::size_t capacity) = 0;
    // The function that a pending read calls once it can go on, replacing the one before. The
    // client sets it before a transfer reads and empties it when the transfer ends, which stops
    // any reading ahead for it.
    virtual void set_wake(std::function<void()> wake) = 0;
};

// One request as the client sends it.
struct OutgoingRequest {
    // Any method token.
    std::string method = "GET";
    base::Url url;
    // Sent in this order; an empty value is sent as an empty header.
    std::vector<Header> headers;
    std::optional<std::string> body;
    // The body, when it is read while sending instead (only when `body` is absent).
    std::shared_ptr<BodySource> body_source;
    // Send the URL's path exactly as it is, dot segments included.
    bool path_as_given = false;
    // Send only the request's own headers: no "Accept: */*" of the client's.
    bool bare_headers = false;
};

// The final response, after redirects.
struct HttpResponse {
    int status = 0;
    // The header lines of the final response head in the order received, names and values as
    // raw bytes (the value without surrounding white space).
    std::vector<Header> headers;
    // The final response head as received: status line, header lines, the blank line.
    std::string raw_head;
    std::string body;
    // The URL that answered.
    base::Url url;
};

using SendResult = std::expected<HttpResponse, TransportError>;

}  // namespace kv::http
