#pragma once
// HTTP clients built on libcurl. Each client owns one connection pool (a libcurl multi handle
// driven by a thread of its own) and one TLS session cache; no connection or TLS session is
// shared between clients. A client follows redirects itself, so that the cookie jar sees every
// hop. client.cpp holds the client, its redirect loop and its builders; its parts are the TLS
// material (tls_material.hpp), the proxy environment (proxy_environment.hpp), the classification
// of failed transfers (transfer_failure.hpp) and the curl driver (curl_driver.hpp). libcurl's and
// OpenSSL's headers stay in their .cpp files.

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
#include "http/cookie_jar.hpp"
#include "http/curl_library.hpp"
#include "http/transport_error.hpp"
#include "settings/settings.hpp"

namespace kv::http {

struct CertificateAndKey {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// What a client is built with; every option may be absent.
struct ClientOptions {
    // A proxy for every request of the client, http and https alike; the system's proxy
    // settings (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are then ignored.
    std::optional<std::string> proxy;
    // One PEM file that holds the client certificate chain and its private key.
    std::optional<std::filesystem::path> client_pem;
    // A PEM certificate file and a PEM private-key file, joined into one client identity.
    std::optional<CertificateAndKey> certificate_and_key;
    // A PEM bundle of root certificates trusted in addition to the system's.
    std::optional<std::filesystem::path> root_ca;
    // Total time limit of one request, redirects and body included; 30 seconds when absent.
    std::optional<std::chrono::nanoseconds> timeout;
};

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

struct TlsMaterial;

// A configured client that is not built yet (build_http_client's result).
struct ClientBuilder {
    std::chrono::nanoseconds time_limit{std::chrono::seconds(30)};
    std::optional<std::string> proxy;
    // DER of every root certificate of `root_ca`, in file order.
    std::vector<std::string> extra_roots;
    // The client identity, if any: certificates (in file order) and key, as OpenSSL objects.
    std::shared_ptr<const TlsMaterial> identity;
};

class CurlDriver;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::nanoseconds time_limit() const { return time_limit_; }
    // The jar the client keeps cookies in, or null for a client without cookies.
    const SharedCookieJar& cookie_jar() const { return cookie_jar_; }
    bool follows_redirects() const { return follow_redirects_; }
    // False when the system's root store was missing or empty when the client first needed it:
    // such a client sends plain http only.
    bool has_system_roots() const;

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
    mutable bool system_roots_ = false;
};

using SharedClient = std::shared_ptr<HttpClient>;

// libcurl's process-wide set-up for as long as the object lives (tests and benches that drive
// libcurl themselves).
class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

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
