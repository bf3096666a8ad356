#pragma once
// HTTP clients built on libcurl. Each client owns one connection pool (a libcurl multi handle
// driven by a thread of its own) and one TLS session cache; no connection or TLS session is
// shared between clients. A client follows redirects itself, so that the cookie jar sees every
// hop. client.cpp holds the client, its redirect loop and its builders; its parts are the TLS
// material (tls_material.hpp), the proxy environment (proxy_environment.hpp), the classification
// of failed transfers (transfer_failure.hpp) and the curl driver (curl_driver.hpp). What a client
// is built from is in client_options.hpp, what it sends and receives in message.hpp. libcurl's
// and OpenSSL's headers stay in their .cpp files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/url.hpp"
#include "http/client_options.hpp"
#include "http/cookie_jar.hpp"
#include "http/curl_library.hpp"
#include "http/message.hpp"
#include "http/transport_error.hpp"
#include "settings/settings.hpp"

namespace kv::http {

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::nanoseconds time_limit() const { return time_limit_; }
    // The jar the client keeps cookies in, or null for a client without cookies.
    const SharedCookieJar& cookie_jar() const { return cookie_jar_; }
    bool follows_redirects() const { return follow_redirects_; }

    // Whether a request to `url` can go out through this client: a client whose set-up failed
    // (prepare(): libcurl missing, for one) and an https URL through a client without system
    // roots fail with "http_config_error" "cannot build HTTP client; check the network and TLS
    // settings", before anything connects.
    base::Status check_url(const base::Url& url) const;

    // Sends the request, following redirects by the client's policy (at most 10 in a row), with
    // one deadline for the whole exchange. Abandoning the wait (a cancelled await) removes the
    // transfer in flight at once.
    base::Task<SendResult> send(OutgoingRequest request) const;

    // The first-use set-up, done once: libcurl set up, the system's root store read into the
    // trust store, the transfer thread started; later calls give its outcome at once. It reads
    // files, so callers on the async runtime run it as a file job before the first send; send()
    // and check_url() do it themselves when no one has. Fails with "http_config_error" "cannot
    // build HTTP client; check the network and TLS settings".
    base::Status prepare() const;
    bool prepared() const { return prepared_.load(std::memory_order_acquire); }

    // Building (see the free functions below).
    static base::Result<std::shared_ptr<HttpClient>> finish(ClientBuilder builder, SharedCookieJar jar,
                                                            bool follow_redirects);

private:
    struct Private;
    HttpClient();

    std::chrono::nanoseconds time_limit_{};
    SharedCookieJar cookie_jar_;
    bool follow_redirects_ = true;
    std::shared_ptr<Private> private_;
    // What a start would pay for and few starts need waits for the first use (prepare()).
    mutable std::once_flag prepare_once_;
    mutable base::Status prepare_outcome_;
    mutable std::atomic<bool> prepared_{false};
    // False when the system's root store was missing or empty at prepare(): such a client sends
    // plain http only (check_url refuses https).
    mutable bool system_roots_ = false;
};

using SharedClient = std::shared_ptr<HttpClient>;

// Applies the options in order: time limit, proxy ("invalid proxy url"), the exclusive identity
// choice ("configure either a combined client PEM or separate certificate and key", before any
// file is read), extra roots ("cannot access {}", "invalid root certificate bundle", "root
// certificate bundle contains no certificates"), identity ("invalid client certificate or
// private key"). Reads the files named by the options.
base::Result<ClientBuilder> build_http_client(const ClientOptions& options);
// A client that keeps cookies in `jar` and follows redirects.
base::Result<SharedClient> build_client_with_jar(const ClientOptions& options, SharedCookieJar jar);
// The same with the default client's jar, so every request client shares one jar.
base::Result<SharedClient> build_client_with_shared_jar(const ClientOptions& options, const HttpClient& default_client);
// The application's one jar, empty, and the client for it with every option absent. A missing
// or empty system root store does not stop it: the client then sends plain http only.
base::Result<SharedClient> new_default_client();
// A client of the mock server's pass-through: no cookies, no redirects.
base::Result<SharedClient> build_proxy_client(const ClientOptions& options);
// certificate_and_key and root_ca from a TLS profile; nothing on disk is opened.
ClientOptions client_options_from_profile(const settings::TlsProfile& profile);

}  // namespace kv::http
