// The request signer against AWS's published Signature Version 4 examples for S3, and the URI
// encoding that the signature covers.

#include <gtest/gtest.h>

#include "remote/s3_signer.hpp"

namespace kv::remote {
namespace {

constexpr std::string_view example_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(S3Signer, PresignedGetOfTheAwsExampleSignsAsPublished) {
    PresignRequest r;
    r.method = "GET";
    r.scheme = "https";
    r.host = "examplebucket.s3.amazonaws.com";
    r.canonical_uri = "/test.txt";
    r.access_key_id = "AKIAIOSFODNN7EXAMPLE";
    r.secret = std::string(example_secret);
    r.region = "us-east-1";
    r.date_time = "20130524T000000Z";
    r.expires = 86400;
    EXPECT_EQ(presign_url(r),
              "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(S3Signer, HeaderSignedGetObjectExampleGivesThePublishedSignature) {
    const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Given out of order: the canonical request sorts them.
    const std::string canonical = canonical_request("GET", "/test.txt", "",
                                                    {{"x-amz-date", "20130524T000000Z"},
                                                     {"range", "bytes=0-9"},
                                                     {"host", "examplebucket.s3.amazonaws.com"},
                                                     {"x-amz-content-sha256", empty_hash}},
                                                    empty_hash);
    EXPECT_EQ(canonical,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
                  empty_hash + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                  empty_hash);
    EXPECT_EQ(sigv4_signature(example_secret, "20130524T000000Z", "us-east-1", canonical),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signer, ConditionHeadersAreSignedBesideTheHost) {
    PresignRequest r;
    r.method = "PUT";
    r.scheme = "http";
    r.host = "127.0.0.1:9000";
    r.canonical_uri = "/bkt/a.yaml";
    r.access_key_id = "AK";
    r.secret = "s";
    r.region = "";
    r.date_time = "20240501T100000Z";
    r.headers = {{"if-match", "\"abc\""}};
    const std::string url = presign_url(r);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9000/bkt/a.yaml?")) << url;
    EXPECT_NE(url.find("&X-Amz-Credential=AK%2F20240501%2F%2Fs3%2Faws4_request&"), std::string::npos) << url;
    EXPECT_NE(url.find("&X-Amz-Expires=300&X-Amz-SignedHeaders=host%3Bif-match&"), std::string::npos) << url;
    r.headers = {{"if-none-match", "*"}};
    EXPECT_NE(presign_url(r).find("SignedHeaders=host%3Bif-none-match&"), std::string::npos);
}

TEST(S3Signer, UriEncodingKeepsUnreservedBytesAndEncodesOnce) {
    const struct {
        std::string_view in;
        bool keep_slash;
        std::string_view out;
    } cases[] = {
        {"orders/get one.yaml", true, "orders/get%20one.yaml"},
        {"a/b", false, "a%2Fb"},
        {"AZaz09-._~", true, "AZaz09-._~"},
        {"%41+=&?#", true, "%2541%2B%3D%26%3F%23"},
        {"\xc3\xbc", true, "%C3%BC"},
        {"", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(s3_uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(S3Signer, SigningTimeIsUtcInWholeSeconds) {
    const auto at = std::chrono::sys_days(std::chrono::year(2013) / 5 / 24) + std::chrono::hours(13) +
                    std::chrono::minutes(2) + std::chrono::seconds(3) + std::chrono::milliseconds(900);
    EXPECT_EQ(amz_date(std::chrono::system_clock::time_point(at)), "20130524T130203Z");
}

}  // namespace
}  // namespace kv::remote
