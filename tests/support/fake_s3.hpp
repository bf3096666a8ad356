#pragma once
// A fake S3 bucket on 127.0.0.1 (port 0) for the sync tests and benches. It checks every
// presigned request with the test's own secret (its own canonical request and HMAC, 403 when the
// signature, the key id, the region or the lifetime is wrong), and so a request signed in its
// "authorization" header as the SDKs send them (the payload's hash checked too), keeps objects
// with quoted ETags, honours "if-match" and "if-none-match: *" (412), and serves path-style
// requests ("/bkt/key") and virtual-host requests (Host "bkt.localhost"). A test can answer any
// request itself first.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_servers.hpp"

namespace kv::test {

struct S3Call {
    std::string method;
    std::string key;  // the object key, decoded
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;  // as received, the query with its signature included
    bool virtual_host = false;
    std::string header(std::string_view name) const;
};

class FakeS3 {
public:
    struct Options {
        std::string bucket = "bkt";
        std::string access_key_id = "AKIDFAKE";
        std::string secret = "fake/Secret+Key=1 ";
        std::string region = "auto";
    };
    FakeS3();
    explicit FakeS3(Options options);
    ~FakeS3();
    FakeS3(const FakeS3&) = delete;
    FakeS3& operator=(const FakeS3&) = delete;

    const Options& options() const { return options_; }
    std::uint16_t port() const;
    // "http://127.0.0.1:{port}", or with another host name.
    std::string endpoint(std::string_view host = "127.0.0.1") const;

    std::optional<std::string> object(const std::string& key) const;
    std::optional<std::string> etag(const std::string& key) const;
    void put(const std::string& key, std::string bytes);
    void erase(const std::string& key);
    std::map<std::string, std::string> objects() const;

    // The requests that passed the signature check, in order.
    std::vector<S3Call> calls() const;
    void clear_calls();

    // Answers a signed request before the bucket does when it gives a response.
    using Intercept = std::function<std::optional<TestResponse>(const S3Call&)>;
    void intercept(Intercept intercept);
    // Runs for each signed request before it is answered (outside the fake's lock).
    void on_call(std::function<void(const S3Call&)> hook);

private:
    TestResponse handle(const TestRequest& request);

    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, std::string> etags_;
    std::uint64_t writes_ = 0;
    std::vector<S3Call> calls_;
    Intercept intercept_;
    std::function<void(const S3Call&)> hook_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace kv::test
