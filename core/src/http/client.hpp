#pragma once
// HTTP clients built on libcurl. A client holds its options and the shared connection state
// (DNS cache, TLS sessions, connections) of the transfers made through it; libcurl's own
// headers stay in client.cpp.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "http/cookie_jar.hpp"

namespace kv::http {

// What a client is built with; every option may be absent.
struct ClientOptions {
    std::optional<std::string> proxy;
    // One PEM file holding the client certificate and its private key.
    std::optional<std::filesystem::path> identity_file;
    // A client certificate and its private key in separate files.
    std::optional<std::filesystem::path> certificate_file;
    std::optional<std::filesystem::path> private_key_file;
    // Root certificates trusted in addition to the system's.
    std::optional<std::filesystem::path> root_ca_file;
    // Limit of one whole transfer; the default client takes 30 seconds when none is given.
    std::optional<std::chrono::milliseconds> time_limit;
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const ClientOptions& options() const { return options_; }
    std::chrono::milliseconds time_limit() const { return *options_.time_limit; }
    // The cookie provider of this client, or null for a client without cookies.
    const SharedCookieJar& cookie_jar() const { return cookie_jar_; }

    // Builds a client; options.time_limit must be set.
    static base::Result<std::shared_ptr<HttpClient>> build(ClientOptions options, SharedCookieJar cookie_jar);

private:
    struct Shared;
    HttpClient(ClientOptions options, SharedCookieJar cookie_jar, std::unique_ptr<Shared> shared);

    ClientOptions options_;
    SharedCookieJar cookie_jar_;
    std::unique_ptr<Shared> shared_;
};

using SharedClient = std::shared_ptr<HttpClient>;

// libcurl's process-wide set-up (curl_global_init) for as long as the object lives. The program
// makes one at start, before any other thread runs; the core never sets libcurl up itself.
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

struct DefaultClient {
    SharedClient client;
    SharedCookieJar cookie_jar;
};

// Creates the application's cookie jar and the default client that uses it as its cookie
// provider, with a time limit of 30 seconds unless the options give one.
// Fails with "http_config_error" when the client cannot be built.
base::Result<DefaultClient> new_default_client(ClientOptions options);

}  // namespace kv::http
