#pragma once
// What a client is built from: the options as given (proxy, client identity, extra roots, time
// limit) and the builder they are read into, before the client itself is made.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kv::http
