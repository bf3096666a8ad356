#pragma once
// Servers on 127.0.0.1 for the tests of the HTTP client: an HTTP and HTTPS server, a forward
// proxy (absolute form and CONNECT), a raw TCP server for broken responses, and a PKI made at
// run time. Beast and OpenSSL stay in http_servers.cpp (slow to compile); this header uses only
// standard types.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::test {

// A CA, a server certificate for localhost and 127.0.0.1, a client certificate from the CA,
// and an unrelated CA with a client certificate of its own; all PEM files in `folder`.
struct TestPki {
    explicit TestPki(const std::filesystem::path& folder);

    std::filesystem::path ca;            // CA certificate
    std::filesystem::path server_cert;   // server chain
    std::filesystem::path server_key;
    std::filesystem::path client_cert;   // client certificate from the CA
    std::filesystem::path client_key;    // PKCS #8 "PRIVATE KEY"
    std::filesystem::path client_key_ec; // the same key as "EC PRIVATE KEY"
    std::filesystem::path other_ca;      // the unrelated CA
    std::filesystem::path other_client_cert;
    std::filesystem::path other_client_key;

    std::string ca_pem, server_cert_pem, server_key_pem;
};

struct TestRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header of that name (any case), or "".
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct TestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send the head, then wait this long before the body (a stalled body).
    std::chrono::milliseconds body_delay{0};
};

using Handler = std::function<TestResponse(const TestRequest&)>;

struct TlsSetup {
    std::string cert_pem;
    std::string key_pem;
    // When set, the server asks for a client certificate from this CA and refuses a handshake
    // without one.
    std::optional<std::string> client_ca_pem;
};

// An HTTP/1.1 server with keep-alive; plain, or TLS 1.3 only. One thread per connection.
class TestServer {
public:
    explicit TestServer(Handler handler, std::optional<TlsSetup> tls = std::nullopt);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" or "https://..." with the given host name.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    std::vector<TestRequest> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A forward proxy: absolute-form requests are passed on, CONNECT opens a tunnel. Each request
// line it received is recorded ("GET http://127.0.0.1:1234/x", "CONNECT 127.0.0.1:1234").
class TestProxy {
public:
    TestProxy();
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;
    std::vector<std::string> seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A TCP server that reads the request head, writes `reply` as given and then closes the
// connection, or keeps it open without a word more (stall).
class RawServer {
public:
    enum class After { close, stall };
    RawServer(std::string reply, After after);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path = "/") const;
    // Milliseconds since the epoch of steady_clock when the last connection's peer closed it,
    // or nothing while none has.
    std::optional<std::chrono::steady_clock::time_point> last_peer_close() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port();

}  // namespace kv::test
