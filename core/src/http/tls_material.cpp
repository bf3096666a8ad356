/*
 * Reads PEM files into certificates and keys and applies them to OpenSSL contexts.
 * read_tls_options fills a ClientBuilder: extra roots as undecoded DER, the identity as decoded
 * objects. A ClientTls is then used in three steps: take_builder copies from the builder,
 * load_trust_store merges the system's bundle with the extra roots into one store, and
 * set_up_context hands that store and the identity to each SSL_CTX. Certificates and keys are held
 * by shared pointers, so a builder and its clients can refer to the same objects. Nothing here
 * locks, so callers must keep these steps in order.
 */
#include "http/tls_material.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/app_error.hpp"
#include "base/text_file.hpp"
#include "http/config_error.hpp"

namespace kv::http {

using base::fail;

namespace {

// Takes the newest entry of OpenSSL's per-thread error queue and then empties the queue, so a
// later failure cannot report this one again. It must be called right after the failing call; with
// an empty queue it falls back to a fixed text.
std::string openssl_error_text() {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? std::string(text) : std::string("malformed PEM data");
}

// ---- files and PEM ----------------------------------------------------------------------------

struct PemSection {
    std::string name;
    // The section's body after base64 decoding, as raw bytes that may contain zeros.
    std::string der;
};

// Every PEM section of the text, in order; text between sections is skipped. The error is
// OpenSSL's text for a malformed section.
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    // BIO_new_mem_buf takes the length as an int and reads a negative one as "use strlen", so text
    // above 2147483647 bytes is refused before the cast.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("PEM text too large");
    ERR_clear_error();
    // The BIO reads the caller's bytes in place without a copy, so `text` must stay alive until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return std::unexpected(openssl_error_text());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) == 0) {
            const unsigned long code = ERR_peek_last_error();
            // PEM_read_bio reports the end of the input as an error, "no start line", and that is
            // the loop's normal way out. Text without any section therefore gives an empty list,
            // not a failure; callers that need a certificate or key check for it themselves.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            BIO_free(bio);
            return std::unexpected(openssl_error_text());
        }
        // The bytes are copied here because PEM_read_bio allocates all three buffers anew for each
        // section, and they are freed right after.
        sections.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    return sections;
}

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

X509Ptr decode_certificate(const std::string& der) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    return cert == nullptr ? X509Ptr() : X509Ptr(cert, X509_free);
}

KeyPtr decode_private_key(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The key type is worked out from the DER structure itself, so PKCS #8, RSA and EC keys all go
    // through this one call. A null result leaves the reason in OpenSSL's error queue for
    // openssl_error_text.
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    return key == nullptr ? KeyPtr() : KeyPtr(key, EVP_PKEY_free);
}

}  // namespace

// What the TLS set-up of every connection of a client uses: the trusted roots and the identity.
struct TlsMaterial {
    std::vector<X509Ptr> certificates;  // the identity's chain, leaf first as in the file
    // Its public half must belong to the first certificate; set_up_context finds out when it
    // installs the pair.
    KeyPtr key;
    // Empty in a builder's identity; only a ClientTls fills it, in load_trust_store.
    std::shared_ptr<X509_STORE> roots;
};

namespace {

// The bundle of trusted roots that SSL_CERT_FILE names, if any.
std::optional<std::filesystem::path> named_roots_file() {
    if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr && *named != '\0') return named;
    return std::nullopt;
}

// The certificates of that bundle. An unreadable or empty bundle gives none.
std::vector<X509Ptr> system_roots(const std::filesystem::path& file) {
    std::vector<X509Ptr> roots;
    auto text = base::read_file_bytes(file);
    if (!text) return roots;
    auto sections = read_pem_sections(*text);
    // One malformed section discards the whole bundle, whereas a well-formed section that is not a
    // decodable certificate is only skipped below.
    if (!sections) return roots;
    for (const PemSection& s : *sections) {
        if (s.name != "CERTIFICATE") continue;
        if (auto cert = decode_certificate(s.der)) roots.push_back(std::move(cert));
    }
    return roots;
}

}  // namespace

// ---- the options' files -------------------------------------------------------------------------

base::Status read_tls_options(const ClientOptions& options, ClientBuilder& builder) {
    if (options.client_pem && options.certificate_and_key) {
        return fail(config_error("configure either a combined client PEM or separate certificate and key"));
    }
    if (options.root_ca) {
        auto text = base::read_file_bytes(*options.root_ca);
        if (!text) return fail(base::io_error_for_path(*options.root_ca, text.error()));
        auto sections = read_pem_sections(*text);
        if (!sections) return fail(config_error("invalid root certificate bundle", std::move(sections.error())));
        // The roots are kept as DER without decoding, so a section with a broken certificate
        // passes here and fails later in ClientTls::take_builder.
        for (PemSection& s : *sections) {
            if (s.name == "CERTIFICATE") builder.extra_roots.push_back(std::move(s.der));
        }
        if (builder.extra_roots.empty()) return fail(config_error("root certificate bundle contains no certificates"));
    }
    std::string identity;
    if (options.client_pem) {
        auto text = base::read_file_bytes(*options.client_pem);
        if (!text) return fail(base::io_error_for_path(*options.client_pem, text.error()));
        identity = std::move(*text);
    } else if (options.certificate_and_key) {
        auto cert = base::read_file_bytes(options.certificate_and_key->certificate);
        if (!cert) return fail(base::io_error_for_path(options.certificate_and_key->certificate, cert.error()));
        auto key = base::read_file_bytes(options.certificate_and_key->key);
        if (!key) return fail(base::io_error_for_path(options.certificate_and_key->key, key.error()));
        // The newline keeps the two files apart when the certificate file does not end in one;
        // otherwise its END line and the key's BEGIN line would run together and the key would not
        // be found.
        identity = std::move(*cert) + "\n" + *key;
    } else {
        return {};
    }
    const auto invalid = [](std::string detail) {
        return fail(config_error("invalid client certificate or private key", std::move(detail)));
    };
    auto sections = read_pem_sections(identity);
    if (!sections) return invalid(std::move(sections.error()));
    auto material = std::make_shared<TlsMaterial>();
    for (const PemSection& s : *sections) {
        if (s.name == "CERTIFICATE") {
            X509Ptr cert = decode_certificate(s.der);
            if (!cert) return invalid(openssl_error_text());
            material->certificates.push_back(std::move(cert));
        } else if (!material->key && (s.name == "PRIVATE KEY" || s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY")) {
            // The first key wins and later ones are ignored. An "ENCRYPTED PRIVATE KEY" section
            // does not match the names above, so an identity with only that key ends at "no
            // private key in the client identity".
            material->key = decode_private_key(s.der);
            if (!material->key) return invalid(openssl_error_text());
        }
    }
    if (material->certificates.empty()) return invalid("no certificate in the client identity");
    if (!material->key) return invalid("no private key in the client identity");
    // Set only once both parts are present, so a failed identity leaves builder.identity as it
    // was, though extra roots may already have been added.
    builder.identity = std::move(material);
    return {};
}

// ---- a client's TLS -------------------------------------------------------------------------------

struct ClientTls::State {
    // The roots of the client's own bundle, decoded when it was built; they join the system's in
    // `tls.roots` at the first use.
    std::vector<X509Ptr> extra_roots;
    // The system's bundle: the file that SSL_CERT_FILE named when the client was built, else
    // OpenSSL's default file; read at the first use.
    std::optional<std::filesystem::path> named_roots_file;
    // The certificates and key come from take_builder, the roots from load_trust_store.
    TlsMaterial tls;
};

ClientTls::ClientTls() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
ClientTls::~ClientTls() = default;

base::Status ClientTls::take_builder(const ClientBuilder& builder) {
    State& s = *state_;
    // The variable is read now and the file later, so a change of SSL_CERT_FILE after this does
    // not affect the client.
    s.named_roots_file = named_roots_file();
    for (const std::string& der : builder.extra_roots) {
        X509Ptr cert = decode_certificate(der);
        if (!cert) return fail(client_build_error());
        s.extra_roots.push_back(std::move(cert));
    }
    if (builder.identity) {
        s.tls.certificates = builder.identity->certificates;
        s.tls.key = builder.identity->key;
    }
    return {};
}

base::Status ClientTls::load_trust_store(bool& system_found) {
    State& s = *state_;
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    // This return comes before `system_found` is written, so the caller should give it a value
    // beforehand.
    if (!store) return fail(client_build_error());
    // A named file replaces OpenSSL's default instead of adding to it: if it cannot be read, there
    // are no system roots and no second attempt with the default.
    const std::vector<X509Ptr> system =
        system_roots(s.named_roots_file.value_or(std::filesystem::path(X509_get_default_cert_file())));
    system_found = !system.empty();
    // The store takes its own reference to each certificate, so `system` may go at the end of the
    // call. A system root that the store refuses is left out, while a refused extra root fails the
    // call.
    for (const X509Ptr& cert : system) X509_STORE_add_cert(store.get(), cert.get());
    for (const X509Ptr& cert : s.extra_roots) {
        // Cleared first so that the code read below can only come from this call.
        ERR_clear_error();
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            // The same certificate twice is no fault.
            const unsigned long code = ERR_peek_last_error();
            ERR_clear_error();
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return fail(client_build_error());
        }
    }
    // Published only when complete; a failure above leaves the previous roots in place.
    s.tls.roots = std::move(store);
    return {};
}

bool ClientTls::set_up_context(void* ssl_ctx) const {
    const TlsMaterial& tls = state_->tls;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The context takes its own reference to the shared store, so every connection uses the same
    // one. load_trust_store must have succeeded before, since `roots` is empty until then.
    SSL_CTX_set1_cert_store(ctx, tls.roots.get());
    if (!tls.certificates.empty() && tls.key) {
        // The order matters: chain certificates attach to the context's current certificate, so
        // the leaf goes first, and the private key is checked against that leaf, so a pair that
        // does not belong together fails at the last step.
        if (SSL_CTX_use_certificate(ctx, tls.certificates.front().get()) != 1) return false;
        for (std::size_t i = 1; i < tls.certificates.size(); ++i) {
            if (SSL_CTX_add1_chain_cert(ctx, tls.certificates[i].get()) != 1) return false;
        }
        if (SSL_CTX_use_PrivateKey(ctx, tls.key.get()) != 1) return false;
    }
    return true;
}

}  // namespace kv::http
