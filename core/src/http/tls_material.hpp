#pragma once
// A client's TLS material, with OpenSSL's objects and headers kept in tls_material.cpp: the PEM
// files of the options read into extra roots and an identity, the trust store that joins the
// system's bundle and those roots at the first use, and each connection's TLS set-up from them.

#include <memory>

#include "base/result.hpp"
#include "http/client_options.hpp"

namespace kv::http {

// Reads the TLS options into the builder, in this order: the exclusive identity choice
// ("configure either a combined client PEM or separate certificate and key", before any file is
// read), the extra roots ("cannot access {}", "invalid root certificate bundle", "root certificate
// bundle contains no certificates"), the identity ("invalid client certificate or private key").
base::Status read_tls_options(const ClientOptions& options, ClientBuilder& builder);

// What every connection of one client uses for TLS: the trusted roots and the identity.
class ClientTls {
public:
    // No identity, no extra roots, no trust store yet.
    ClientTls();
    ~ClientTls();
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    // Takes the builder's identity and decodes its extra roots, and names the system's bundle by
    // SSL_CERT_FILE as it is now. An extra root that does not decode fails with "cannot build
    // HTTP client; check the network and TLS settings".
    base::Status take_builder(const ClientBuilder& builder);

    // Makes the trust store, at the client's first use: the roots of the system's bundle (the file
    // named when the client was built, else OpenSSL's default file) and the extra roots. Reads the
    // bundle, so it blocks. `system_found` says whether the bundle gave any root, set as soon as it
    // is read. Fails with "cannot build HTTP client; check the network and TLS settings".
    base::Status load_trust_store(bool& system_found);

    // Sets up one connection's TLS context (an OpenSSL SSL_CTX): the trust store, and the identity
    // with its chain. False when the context does not take the identity.
    bool set_up_context(void* ssl_ctx) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kv::http
