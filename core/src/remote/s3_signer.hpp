#pragma once
// AWS Signature Version 4 for S3, in the query-string (presigned URL) form: the canonical
// request, the string to sign, the derived signing key and the signature, built on OpenSSL's
// HMAC-SHA256. The payload is never hashed (UNSIGNED-PAYLOAD); the signed headers are the host
// and, for a conditional write, the condition header.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::remote {

inline constexpr std::string_view unsigned_payload = "UNSIGNED-PAYLOAD";

// S3's URI encoding: A-Z a-z 0-9 "-" "." "_" "~" kept, "/" kept when `keep_slash`, every other
// byte as "%XX" with upper-case hex digits. The input is encoded once, as it is.
std::string s3_uri_encode(std::string_view bytes, bool keep_slash);

// "20130524T000000Z": the signing time in UTC, whole seconds.
std::string amz_date(std::chrono::system_clock::time_point at);

// A header taking part in the signature: the name in lower case, the value as sent.
using SignedHeader = std::pair<std::string, std::string>;

// The canonical request: method, canonical URI, canonical query (already sorted and encoded),
// the headers (sorted by name, values trimmed, runs of spaces made one), the signed header names
// joined by ";", and the payload hash; lines joined by line feeds.
std::string canonical_request(std::string_view method, std::string_view canonical_uri, std::string_view canonical_query,
                              std::vector<SignedHeader> headers, std::string_view payload_hash);
// The names of the headers, sorted and joined by ";".
std::string signed_header_names(std::vector<SignedHeader> headers);

// The signature (64 lower-case hex digits) of a canonical request at `date_time` (amz_date form)
// for the scope "{date}/{region}/s3/aws4_request".
std::string sigv4_signature(std::string_view secret, std::string_view date_time, std::string_view region,
                            std::string_view canonical_request_text);

// One request to presign.
struct PresignRequest {
    std::string method;
    std::string scheme;         // "http" or "https"
    std::string host;           // the Host header: the host, and ":port" when not the scheme's default
    std::string canonical_uri;  // the path as sent, already S3-encoded ("/bucket/key")
    std::string access_key_id;
    std::string secret;
    std::string region;
    std::string date_time;      // amz_date form
    std::uint32_t expires = 300;
    std::vector<SignedHeader> headers;  // signed besides "host"
};

// The whole presigned URL: scheme, host, path and the X-Amz-* query ending in X-Amz-Signature.
std::string presign_url(const PresignRequest& request);

}  // namespace kv::remote
