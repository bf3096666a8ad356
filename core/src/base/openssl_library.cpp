// The program does not link OpenSSL's libraries: they are loaded, each by the first call of one
// of its functions, so that a start which hashes, signs and sends nothing never maps them
// (`kelvanore invoke settings_get`: 151 ms at best, 288 ms in the median; 251 and 375 ms with
// libssl and libcrypto mapped at start by LD_PRELOAD; 21 runs each, taskset -c 2,3). This
// file defines the OpenSSL functions that the program calls, with OpenSSL's own declarations;
// each forwards to the same function of libcrypto or libssl. When a library cannot be loaded its
// functions fail the way OpenSSL reports a failure (0, a null pointer), so every caller's own
// error path is taken.
//
// These definitions serve the program's own calls only: the executable does not export them (it
// exports just the names the window module takes from it), so libcurl's, libssl's, libssh2's and
// libcrypto's own calls of these functions stay inside those libraries. Each stub has OpenSSL's
// exact signature and forwards to the function found in the library's own handle, so the
// behaviour stays OpenSSL's.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "base/openssl_library.hpp"
#include "base/shared_library.hpp"

namespace kv::base {

namespace {

// Name, result type, parameters, arguments, the result when the library is missing.
#define KV_CRYPTO_FUNCTIONS(X)                                                                             \
    X(BIO_free, int, (BIO * a), (a), 0)                                                                    \
    X(BIO_new_mem_buf, BIO*, (const void* buf, int len), (buf, len), nullptr)                              \
    X(CRYPTO_free, void, (void* ptr, const char* file, int line), (ptr, file, line), )                     \
    X(ERR_clear_error, void, (void), (), )                                                                 \
    X(ERR_error_string_n, void, (unsigned long e, char* buf, size_t len), (e, buf, len), )                 \
    X(ERR_peek_last_error, unsigned long, (void), (), 0)                                                   \
    X(EVP_DecodeBlock, int, (unsigned char* t, const unsigned char* f, int n), (t, f, n), -1)              \
    X(EVP_Digest, int,                                                                                     \
      (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), \
      (data, count, md, size, type, impl), 0)                                                              \
    X(EVP_DigestInit_ex, int, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl), 0)  \
    X(EVP_DigestUpdate, int, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt), 0)              \
    X(EVP_DigestFinal_ex, int, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s), 0)    \
    X(EVP_DigestVerifyInit, int, (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), \
      (ctx, pctx, type, e, pkey), 0)                                                                       \
    X(EVP_DigestVerify, int,                                                                               \
      (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen), \
      (ctx, sigret, siglen, tbs, tbslen), 0)                                                               \
    X(EVP_MD_CTX_new, EVP_MD_CTX*, (void), (), nullptr)                                                    \
    X(EVP_MD_CTX_free, void, (EVP_MD_CTX * ctx), (ctx), )                                                  \
    X(EVP_MD_fetch, EVP_MD*, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),          \
      (ctx, algorithm, properties), nullptr)                                                               \
    X(EVP_PKEY_free, void, (EVP_PKEY * pkey), (pkey), )                                                    \
    X(EVP_PKEY_new_raw_public_key, EVP_PKEY*, (int type, ENGINE* e, const unsigned char* pub, size_t len), \
      (type, e, pub, len), nullptr)                                                                        \
    X(EVP_blake2b512, const EVP_MD*, (void), (), nullptr)                                                  \
    X(EVP_sha1, const EVP_MD*, (void), (), nullptr)                                                        \
    X(EVP_sha256, const EVP_MD*, (void), (), nullptr)                                                      \
    X(PEM_read_bio, int, (BIO * bp, char** name, char** header, unsigned char** data, long* len),          \
      (bp, name, header, data, len), 0)                                                                    \
    X(X509_STORE_new, X509_STORE*, (void), (), nullptr)                                                    \
    X(X509_STORE_free, void, (X509_STORE * v), (v), )                                                      \
    X(X509_STORE_add_cert, int, (X509_STORE * ctx, X509* x), (ctx, x), 0)                                  \
    X(X509_free, void, (X509 * a), (a), )                                                                  \
    X(X509_get_default_cert_file, const char*, (void), (), "")                                             \
    X(d2i_X509, X509*, (X509 * *a, const unsigned char** in, long len), (a, in, len), nullptr)             \
    X(d2i_AutoPrivateKey, EVP_PKEY*, (EVP_PKEY * *a, const unsigned char** pp, long length), (a, pp, length), nullptr)

#define KV_SSL_FUNCTIONS(X)                                                                                \
    X(SSL_CTX_ctrl, long, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)      \
    X(SSL_CTX_set1_cert_store, void, (SSL_CTX * ctx, X509_STORE* store), (ctx, store), )                   \
    X(SSL_CTX_use_PrivateKey, int, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey), 0)                        \
    X(SSL_CTX_use_certificate, int, (SSL_CTX * ctx, X509* x), (ctx, x), 0)

#define KV_POINTER(name, result, params, args, missing) result(*name) params = nullptr;
#define KV_BIND(name, result, params, args, missing) \
    if (bound) bound = library->bind(kv_table.name, #name);

struct Crypto {
    KV_CRYPTO_FUNCTIONS(KV_POINTER)
};
struct Ssl {
    KV_SSL_FUNCTIONS(KV_POINTER)
};

// A table with every pointer bound, or with none when the library or one of them is missing;
// `error` then says why.
template <class Table, class BindAll>
Table load_table(const char* name, BindAll bind_all, std::optional<std::string>& error) {
    auto library = SharedLibrary::open(name);
    if (!library) {
        error = library.error();
        return Table{};
    }
    Table table;
    std::expected<void, std::string> bound;
    bind_all(*library, table, bound);
    if (!bound) {
        error = bound.error();
        return Table{};
    }
    return table;
}

struct CryptoLoad {
    Crypto table;
    std::optional<std::string> error;
};

const CryptoLoad& crypto_load() {
    static const CryptoLoad loaded = [] {
        CryptoLoad load;
        load.table = load_table<Crypto>(
            crypto_library_name,
            [](const SharedLibrary& lib, Crypto& kv_table, auto& bound) {
                const SharedLibrary* library = &lib;
                KV_CRYPTO_FUNCTIONS(KV_BIND)
            },
            load.error);
        return load;
    }();
    return loaded;
}

const Crypto& crypto() { return crypto_load().table; }

const Ssl& ssl() {
    static const Ssl loaded = [] {
        std::optional<std::string> ignored;
        return load_table<Ssl>(
            "libssl.so.3",
            [](const SharedLibrary& lib, Ssl& kv_table, auto& bound) {
                const SharedLibrary* library = &lib;
                KV_SSL_FUNCTIONS(KV_BIND)
            },
            ignored);
    }();
    return loaded;
}

}  // namespace

std::optional<std::string> crypto_library_error() { return crypto_load().error; }

}  // namespace kv::base

extern "C" {

#define KV_CRYPTO_FORWARD(name, result, params, args, missing) \
    result name params {                                       \
        const auto& kv_table = kv::base::crypto();             \
        if (kv_table.name == nullptr) return missing;          \
        return kv_table.name args;                             \
    }
#define KV_SSL_FORWARD(name, result, params, args, missing) \
    result name params {                                    \
        const auto& kv_table = kv::base::ssl();             \
        if (kv_table.name == nullptr) return missing;       \
        return kv_table.name args;                          \
    }
KV_CRYPTO_FUNCTIONS(KV_CRYPTO_FORWARD)
KV_SSL_FUNCTIONS(KV_SSL_FORWARD)
#undef KV_CRYPTO_FORWARD
#undef KV_SSL_FORWARD
#undef KV_POINTER
#undef KV_BIND
#undef KV_CRYPTO_FUNCTIONS
#undef KV_SSL_FUNCTIONS

}  // extern "C"
