#pragma once
// One outgoing exchange of a send: the request built from a resolved request (query, headers,
// auth, body by its mode), sent through the chosen client, and the response read into a
// SendOutcome. A building error (bad URL, header or auth value) is kept, the first one only, and
// reported as a transport failure when the request would be sent; only body building and a
// response body that cannot be read fail the operation with an AppError ("http_error").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/url.hpp"
#include "base/value.hpp"
#include "http/client.hpp"
#include "vars/resolve_request.hpp"

namespace kv::send {

// The result of one exchange; `error` is present only when no response arrived.
struct SendOutcome {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> error;
    std::chrono::nanoseconds elapsed{0};
};

// The request under construction: the request being built, or the first building error met.
class RequestBuilder {
public:
    RequestBuilder(std::string method, std::string_view url);

    // Appends a header: the name must be a field-name token (kept in lower case), every value
    // byte a tab or 0x20 and above but not 0x7F. A bad one becomes the builder's error.
    void add_request_header(std::string_view name, std::string_view value);
    // Appends the pairs to the URL's query, fragment aside, form-urlencoded; an empty query is
    // removed with its "?".
    void append_query(const std::vector<std::pair<std::string, std::string>>& pairs);
    void set_content_type(std::string_view value) { add_request_header("content-type", value); }
    void set_request_body(std::string bytes);
    // A body read while it is sent.
    void set_request_body(std::shared_ptr<http::BodySource> source);

    bool failed() const { return error_.has_value(); }
    // The request to send, or the kept building error as a transport failure.
    std::expected<http::OutgoingRequest, http::TransportError> finish() &&;

private:
    http::OutgoingRequest request_;
    std::optional<std::string> error_;
};

// Builds and sends; files of multipart parts are opened on the file pool (relative paths counted
// from `files_root`, the collection folder) and read there while the request is sent.
base::Task<base::Result<SendOutcome>> execute_request(base::Runtime& runtime, http::SharedClient client,
                                                      const vars::ResolvedRequest& request,
                                                      std::filesystem::path files_root);

// The pieces, exposed for tests and the benchmark.
std::string base64_encode(std::string_view bytes);
// A structured value as compact JSON, refusing mapping keys JSON cannot hold ("key must be a
// string", "float key must be finite (got NaN or +/-inf)").
std::expected<std::string, std::string> strict_json_text(const base::Value& value);
// The GraphQL payload of a request, or its "http_error".
base::Result<std::string> graphql_payload(const vars::ResolvedRequest& request);
// The response headers as a send reports them: lower-case names grouped at their first place,
// values that are not printable ASCII emptied.
std::vector<std::pair<std::string, std::string>> group_response_headers(const std::vector<http::Header>& headers);

}  // namespace kv::send
