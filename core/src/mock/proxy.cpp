/*
 * Forwards a mock request to the real API and turns the outcome into a mock answer. The URL is
 * built first, because the client is looked up by it in a file job; then the headers are filtered,
 * the request is sent and the reply's headers pass through the same hop-by-hop filter. Each step
 * that can fail returns early through one helper, so callers get an ordinary answer with the URL
 * attached instead of an error to handle.
 */
#include "mock/proxy.hpp"

#include <set>

#include "base/http_grammar.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "http/client.hpp"
#include "http/transport_error.hpp"

namespace kv::mock {

namespace {

constexpr std::string_view no_client_detail =
    "Could not load the HTTP/TLS configuration for this API. Check its certificate, private key and trusted CA in "
    "Settings \u2192 Certificates.";

// The body is written a second time because the one from mock_error_response carries only the
// general message; this one adds the detail that tells the failures apart.
MockResponse failure(std::string_view detail, std::string url) {
    constexpr std::string_view code = "upstream_error";
    constexpr std::string_view message = "upstream request failed";
    MockResponse answer = mock_error_response(502, code, message, TrafficSource::error);
    answer.body = mock_error_body(code, detail, message);
    answer.upstream_url = std::move(url);
    return answer;
}

}  // namespace

std::string build_upstream_url(std::string_view upstream, std::string_view target,
                               const std::optional<std::string>& remainder) {
    std::string path;
    if (remainder) {
        path = *remainder;
    } else {
        const std::string p(target_path(target));
        std::string b;
        // An upstream that does not parse leaves the prefix empty, so the target's path is kept
        // whole.
        if (const auto parsed = base::parse_url(upstream)) b = parsed->pathname();
        while (!b.empty() && b.back() == '/') b.pop_back();
        // The prefix is cut only at a segment boundary. With an upstream path of "/v1",
        // "/v1/users" gives "/users" and "/v1" gives "/", while "/v10/users" stays whole because
        // "0" follows the prefix, not a slash.
        if (p.starts_with(b)) {
            if (p.size() == b.size()) path = "/";
            else if (p[b.size()] == '/') path = p.substr(b.size());
            else path = p;
        } else {
            path = p;
        }
    }
    std::string url(upstream);
    url += path;
    // The query comes from the raw target, "?" included, even when the remainder supplied the
    // path.
    if (const std::size_t mark = target.find('?'); mark != std::string_view::npos) url += target.substr(mark);
    return url;
}

void strip_hop_headers(HeaderPairs& headers) {
    // Entries must be lower case, since the final lookup lowers each header name before comparing.
    std::set<std::string> names{"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade", "content-length"};
    // Names are gathered over all headers before any is erased, as a listed header may stand
    // before the "connection" that lists it. "Connection: close, X-Trace" adds "close" and
    // "x-trace".
    for (const auto& [name, value] : headers) {
        if (base::ascii_lower(name) != "connection" || !base::is_ascii_field_value(value)) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view piece = base::trim_unicode_space(rest.substr(0, comma));
            if (base::is_token(piece)) names.insert(base::ascii_lower(piece));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::erase_if(headers, [&](const auto& h) { return names.contains(base::ascii_lower(h.first)); });
}

base::Task<MockResponse> proxy_upstream(const std::shared_ptr<MockServerState>& state, const std::string& upstream,
                                        const MockRequestHead& head, const std::string& body,
                                        const std::optional<std::string>& remainder) {
    std::string url = build_upstream_url(upstream, head.target, remainder);
    // Building the upstream's client reads its TLS profile's files, and its first use the system's
    // root store: in a file job, so that the server's io thread never waits on the disk.
    auto lookup = [clients = state->upstream_clients, url]() -> base::Result<http::SharedClient> {
        // Without a client source the job fails, and the request ends in the same 502 as a failed
        // lookup.
        if (!clients) return base::fail(base::AppError{});
        auto client = clients->client_for_url(url);
        // The result of preparing is dropped: it does not stop the request, which goes on to the
        // send.
        if (client && *client) static_cast<void>((*client)->prepare());
        return client;
    };
    auto client = co_await state->runtime.run_blocking(base::Work::file, std::move(lookup));
    if (!client || !*client) co_return failure(no_client_detail, std::move(url));

    auto parsed = base::parse_url(url);
    if (!parsed) co_return failure(http::invalid_request_message, std::move(url));

    HeaderPairs headers = head.headers;
    // The incoming host named the mock server, not the upstream.
    std::erase_if(headers, [](const auto& h) { return base::ascii_lower(h.first) == "host"; });
    strip_hop_headers(headers);
    std::erase_if(headers, [](const auto& h) { return base::ascii_lower(h.first) == "accept-encoding"; });
    headers.emplace_back("accept-encoding", "identity");

    http::OutgoingRequest request;
    request.method = head.method;
    request.url = std::move(*parsed);
    request.headers.reserve(headers.size());
    for (auto& [name, value] : headers) request.headers.push_back(http::Header{std::move(name), std::move(value)});
    // An empty body is left unset.
    if (!body.empty()) request.body = body;
    request.path_as_given = true;
    request.bare_headers = true;

    const http::SharedClient sender = *client;
    auto sent = co_await sender->send(std::move(request));
    // The URL is still whole here, because the request took the parsed form.
    if (!sent) co_return failure(http::send_error_message(sent.error()), std::move(url));

    HeaderPairs answer_headers;
    answer_headers.reserve(sent->headers.size());
    for (auto& h : sent->headers) answer_headers.emplace_back(std::move(h.name), std::move(h.value));
    strip_hop_headers(answer_headers);

    MockResponse answer;
    answer.status = static_cast<std::uint16_t>(sent->status);
    answer.headers = headers_to_pairs(answer_headers);
    answer.body = std::move(sent->body);
    answer.source = TrafficSource::proxy;
    answer.upstream_url = std::move(url);
    co_return answer;
}

}  // namespace kv::mock
