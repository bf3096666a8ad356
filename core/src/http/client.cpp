/*
 * Builds libcurl clients and runs their exchanges. The builders read options into a ClientBuilder,
 * and finish() turns that into a client without touching the trust store or starting a thread.
 * That costly work waits in prepare(), which runs once and must succeed before the driver in
 * Private can be used. send() then loops over hops: it adds jar cookies to a copy of the request,
 * runs one transfer, stores the cookies that came back, and either rewrites the request for a
 * redirect or returns the response. One deadline covers the whole loop.
 */
#include "http/client.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "http/config_error.hpp"
#include "http/curl_driver.hpp"
#include "http/proxy_environment.hpp"
#include "http/tls_material.hpp"

namespace kv::http {

using base::fail;

namespace {

// Used when the options give no timeout. A timeout of zero is taken as given, and send() then
// fails with a timeout before its first transfer.
constexpr std::chrono::nanoseconds default_time_limit = std::chrono::seconds(30);
// The most redirects followed in a row; the next one fails the request.
constexpr int max_redirects = 10;

// Removes all headers with one of these names, repeated ones included, whatever their letter case.
void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return base::ascii_iequals(h.name, n); });
    });
}

}  // namespace

struct HttpClient::Private {
    // Started by the client's first use (prepare()). Shared, so that a body source's wake-up
    // that comes after the client has gone finds no driver instead of a destroyed one.
    std::shared_ptr<CurlDriver> driver;
    // Filled in two steps: finish() takes the identity and extra roots from the builder, and
    // prepare() loads the trust store.
    ClientTls tls;
    // An explicit proxy, or the system's settings.
    std::optional<std::string> proxy;
    SystemProxy system_proxy;

    // An explicit proxy applies whatever the URL; the system's settings are asked per URL, so two
    // hops of one exchange can take different proxies.
    std::string proxy_for(const base::Url& url) const { return proxy ? *proxy : system_proxy.for_url(url); }
};

// ---- the client -------------------------------------------------------------------------------

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

base::Status HttpClient::prepare() const {
    // Concurrent first callers block here until the one set-up ends, so reading prepare_outcome_
    // afterwards needs no lock. A failure is kept as well: later calls return it and do not try
    // again.
    std::call_once(prepare_once_, [this] {
        Private& p = *private_;
        prepare_outcome_ = [&]() -> base::Status {
            if (auto curl = curl_global_ready(); !curl) return curl;
            if (auto trusted = p.tls.load_trust_store(system_roots_); !trusted) return trusted;
            // Started last, so a failure in libcurl or the trust store leaves no driver behind.
            p.driver = start_curl_driver();
            if (!p.driver) return fail(client_build_error());
            return {};
        }();
        // Set after a failed set-up too: prepared() tells that the attempt is over, not that it
        // succeeded.
        prepared_.store(true, std::memory_order_release);
    });
    return prepare_outcome_;
}

base::Status HttpClient::check_url(const base::Url& url) const {
    // Every scheme needs libcurl: its absence is reported here, with the library named.
    if (auto usable = prepare(); !usable) return usable;
    // Missing system roots are no failure of prepare(), since plain http still works; only https
    // is refused.
    if (url.scheme == "https" && !system_roots_) return fail(client_build_error());
    return {};
}

base::Task<SendResult> HttpClient::send(OutgoingRequest request) const {
    // The client stays alive until the exchange ends, whoever else lets go of it.
    const std::shared_ptr<const HttpClient> self = shared_from_this();
    // The first use's set-up comes before the request's time limit starts.
    if (auto usable = prepare(); !usable) co_return std::unexpected(building_error(usable.error().message));
    // Fixed once for all hops. With a limit of 30 s and a first hop that took 12 s, the second hop
    // is given 18 s.
    const auto deadline = std::chrono::steady_clock::now() + time_limit_;
    // Remembers whether the caller set a Cookie header, before redirects start to change the
    // headers.
    const bool own_cookie = has_header(request.headers, "cookie");
    int followed = 0;
    for (;;) {
        // Checked on each pass, because a redirect can lead from http to https.
        if (request.url.scheme == "https" && !system_roots_) {
            co_return std::unexpected(
                building_error("no trusted root certificates: the system certificate store is missing or empty"));
        }
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::nanoseconds::zero()) {
            TransportError e;
            e.timeout = true;
            e.causes.push_back({"the time limit of the request passed", IoKind::timed_out});
            co_return std::unexpected(std::move(e));
        }
        // The jar's cookie goes into this copy only. Were it added to the request itself, it would
        // look like the caller's own header on the next hop and keep the jar from choosing cookies
        // for the new URL.
        OutgoingRequest hop = request;
        if (cookie_jar_ && !has_header(hop.headers, "cookie")) {
            if (auto cookie = cookie_jar_->header_for_url(hop.url)) hop.headers.push_back({"Cookie", std::move(*cookie)});
        }
        auto prepared =
            prepare_transfer(private_->driver, hop, remaining, private_->proxy_for(hop.url), private_->tls);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        std::shared_ptr<CurlTransfer> transfer = std::move(*prepared);
        auto wait = run_transfer(private_->driver, transfer);
        co_await std::move(wait);
        TransferEnd end = take_transfer_end(*transfer);

        // Done before the failure check, so cookies from headers that did arrive are kept even
        // when the transfer failed later. They are stored under the URL of this hop, not the first
        // one.
        if (cookie_jar_) {
            std::vector<std::string> set_cookie;
            for (const Header& h : end.response.headers) {
                if (base::ascii_iequals(h.name, "set-cookie")) set_cookie.push_back(h.value);
            }
            cookie_jar_->store_response(set_cookie, hop.url);
        }
        if (end.failure) co_return std::unexpected(std::move(*end.failure));

        const int status = end.response.status;
        if (follow_redirects_ && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            const auto location = std::find_if(end.response.headers.begin(), end.response.headers.end(),
                                               [](const Header& h) { return base::ascii_iequals(h.name, "location"); });
            if (location != end.response.headers.end()) {
                auto next = base::parse_url(location->value, request.url);
                // A Location that does not parse, or leads to another scheme, is not followed: the
                // redirect response itself is returned.
                if (next && (next->scheme == "http" || next->scheme == "https")) {
                    // Ten redirects bring the count to 10; an eleventh finds it there and fails.
                    if (followed == max_redirects) {
                        TransportError e;
                        e.kind = TransportKind::redirect;
                        e.causes.push_back({"too many redirects (more than 10)", std::nullopt});
                        co_return std::unexpected(std::move(e));
                    }
                    ++followed;
                    // These statuses turn the request into a GET without a body, so the headers
                    // that described the body go too. HEAD stays HEAD, and 307 and 308 keep method
                    // and body.
                    if ((status == 301 || status == 302 || status == 303) && request.method != "HEAD") {
                        request.method = "GET";
                        request.body.reset();
                        request.body_source.reset();
                        drop_headers(request.headers, {"content-type", "content-length", "content-encoding"});
                    }
                    // Compares this hop with the next, so it must come before request.url is
                    // replaced. Credentials dropped here stay dropped, even if a later redirect
                    // returns to the first origin.
                    if (!base::same_origin(request.url.origin(), next->origin())) {
                        drop_headers(request.headers, {"authorization", "proxy-authorization"});
                        // Once the caller's cookie is gone, the jar may supply one for the new
                        // origin.
                        if (own_cookie) drop_headers(request.headers, {"cookie"});
                    }
                    request.url = std::move(*next);
                    continue;
                }
            }
        }
        // The URL of the last hop, so the caller learns where the redirects ended.
        end.response.url = std::move(request.url);
        co_return std::move(end.response);
    }
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::finish(ClientBuilder builder, SharedCookieJar jar,
                                                             bool follow_redirects) {
    // The constructor is private, which rules out make_shared. The client must be owned by a
    // shared_ptr, as send() calls shared_from_this().
    std::shared_ptr<HttpClient> client(new HttpClient());
    client->time_limit_ = builder.time_limit;
    client->cookie_jar_ = std::move(jar);
    client->follow_redirects_ = follow_redirects;
    auto p = std::make_shared<Private>();
    if (auto tls = p->tls.take_builder(builder); !tls) return fail(std::move(tls.error()));
    p->proxy = std::move(builder.proxy);
    // Read only without an explicit proxy, which replaces the system's settings altogether.
    if (!p->proxy) p->system_proxy = SystemProxy::read();
    client->private_ = std::move(p);
    return client;
}

// ---- builders ---------------------------------------------------------------------------------

base::Result<ClientBuilder> build_http_client(const ClientOptions& options) {
    ClientBuilder builder;
    builder.time_limit = options.timeout.value_or(default_time_limit);
    if (options.proxy) {
        // The proxy address is read by libcurl.
        if (auto curl = curl_global_ready(); !curl) return fail(std::move(curl.error()));
        auto proxy = parse_proxy(*options.proxy);
        if (!proxy) return fail(std::move(proxy.error()));
        builder.proxy = std::move(*proxy);
    }
    if (auto tls = read_tls_options(options, builder); !tls) return fail(std::move(tls.error()));
    return builder;
}

base::Result<SharedClient> build_client_with_jar(const ClientOptions& options, SharedCookieJar jar) {
    auto builder = build_http_client(options);
    if (!builder) return fail(std::move(builder.error()));
    return HttpClient::finish(std::move(*builder), std::move(jar), true);
}

base::Result<SharedClient> build_client_with_shared_jar(const ClientOptions& options, const HttpClient& default_client) {
    // Both clients hold the same jar, so a cookie stored through one is sent by the other.
    return build_client_with_jar(options, default_client.cookie_jar());
}

base::Result<SharedClient> new_default_client() {
    return build_client_with_jar(ClientOptions{}, std::make_shared<CookieJar>());
}

base::Result<SharedClient> build_proxy_client(const ClientOptions& options) {
    auto builder = build_http_client(options);
    if (!builder) return fail(std::move(builder.error()));
    // Without a jar, send() skips both cookie steps, and a 3xx response goes back to the caller as
    // it came.
    return HttpClient::finish(std::move(*builder), nullptr, false);
}

ClientOptions client_options_from_profile(const settings::TlsProfile& profile) {
    ClientOptions options;
    options.certificate_and_key = CertificateAndKey{profile.certificate_path, profile.private_key_path};
    if (profile.root_ca_path) options.root_ca = std::filesystem::path(*profile.root_ca_path);
    return options;
}

}  // namespace kv::http
