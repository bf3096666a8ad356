#include "remote/s3_signer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace kv::remote {

namespace {

constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr char hex_lower[] = "0123456789abcdef";

// SHA-256 through one digest fetched once and one context for all eleven digests of a
// signature: OpenSSL's one-shot calls look the algorithm up every time, and a context made for
// each digest costs its allocation eleven times. bench_sync_s3 presign, "signature" rows
// (taskset -c 6,7, five runs; the range of their minimums, then of their medians, per
// signature): 3.75-4.26 / 4.03-4.62 us with one context per signature, 4.31-4.86 / 4.74-6.00 us
// with one per digest, 7.61-8.52 / 8.61-10.75 us with the one-shot calls. A context kept by each
// thread was no faster than one per signature (3.79-4.07 / 4.06-4.48 us), so none is kept.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

    std::string operator()(std::string_view a, std::string_view b = {}) const {
        static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestInit_ex(ctx_.get(), md, nullptr);
        EVP_DigestUpdate(ctx_.get(), a.data(), a.size());
        EVP_DigestUpdate(ctx_.get(), b.data(), b.size());
        EVP_DigestFinal_ex(ctx_.get(), out, &length);
        return std::string(reinterpret_cast<const char*>(out), length);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// HMAC-SHA256 (RFC 2104); the padded keys are wiped after use.
std::string hmac_sha256(const Sha256& sha256, std::string_view key, std::string_view data) {
    constexpr std::size_t block = 64;
    std::string k = key.size() > block ? sha256(key) : std::string(key);
    k.resize(block, '\0');
    std::string inner(block, '\0');
    std::string outer(block, '\0');
    for (std::size_t i = 0; i < block; ++i) {
        inner[i] = static_cast<char>(k[i] ^ 0x36);
        outer[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    std::string out = sha256(outer, sha256(inner, data));
    std::fill(k.begin(), k.end(), '\0');
    std::fill(inner.begin(), inner.end(), '\0');
    std::fill(outer.begin(), outer.end(), '\0');
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(hex_lower[c >> 4]);
        out.push_back(hex_lower[c & 0x0f]);
    }
    return out;
}

// A header value as the canonical form wants it: no spaces at either end, inner runs made one.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

void sort_headers(std::vector<SignedHeader>& headers) {
    std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::string s3_uri_encode(std::string_view bytes, bool keep_slash) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex_upper[c >> 4]);
            out.push_back(hex_upper[c & 0x0f]);
        }
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

std::string signed_header_names(std::vector<SignedHeader> headers) {
    sort_headers(headers);
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out.push_back(';');
        out += name;
    }
    return out;
}

std::string canonical_request(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                              std::vector<SignedHeader> headers, std::string_view payload_hash) {
    sort_headers(headers);
    std::string out;
    out.append(method).push_back('\n');
    out.append(canonical_uri).push_back('\n');
    out.append(canonical_query).push_back('\n');
    for (const auto& [name, value] : headers) {
        out += name;
        out.push_back(':');
        out += canonical_value(value);
        out.push_back('\n');
    }
    out.push_back('\n');
    out += signed_header_names(headers);
    out.push_back('\n');
    out.append(payload_hash);
    return out;
}

std::string sigv4_signature(std::string_view secret, std::string_view date_time, std::string_view region,
                            std::string_view canonical_request_text) {
    const std::string_view date = date_time.substr(0, 8);
    std::string scope;
    scope.append(date).append("/").append(region).append("/s3/aws4_request");
    std::string to_sign = "AWS4-HMAC-SHA256\n";
    to_sign.append(date_time).push_back('\n');
    to_sign.append(scope).push_back('\n');
    const Sha256 sha256;
    to_sign += to_hex(sha256(canonical_request_text));

    std::string key = "AWS4";
    key.append(secret);
    std::string k = hmac_sha256(sha256, key, date);
    k = hmac_sha256(sha256, k, region);
    k = hmac_sha256(sha256, k, "s3");
    k = hmac_sha256(sha256, k, "aws4_request");
    // The derived key is as secret as the key itself: wipe the copies that held it.
    std::fill(key.begin(), key.end(), '\0');
    std::string signature = to_hex(hmac_sha256(sha256, k, to_sign));
    std::fill(k.begin(), k.end(), '\0');
    return signature;
}

std::string presign_url(const PresignRequest& r) {
    std::vector<SignedHeader> headers = r.headers;
    headers.emplace_back("host", r.host);
    const std::string date(std::string_view(r.date_time).substr(0, 8));
    const std::string credential = r.access_key_id + "/" + date + "/" + r.region + "/s3/aws4_request";
    // The query keys in byte order, which is already the order of these five.
    std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256";
    query += "&X-Amz-Credential=" + s3_uri_encode(credential, false);
    query += "&X-Amz-Date=" + s3_uri_encode(r.date_time, false);
    query += "&X-Amz-Expires=" + std::to_string(r.expires);
    query += "&X-Amz-SignedHeaders=" + s3_uri_encode(signed_header_names(headers), false);
    const std::string canonical = canonical_request(r.method, r.canonical_uri, query, headers, unsigned_payload);
    const std::string signature = sigv4_signature(r.secret, r.date_time, r.region, canonical);
    return r.scheme + "://" + r.host + r.canonical_uri + "?" + query + "&X-Amz-Signature=" + signature;
}

}  // namespace kv::remote
