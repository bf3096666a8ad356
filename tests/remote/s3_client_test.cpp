// The S3 client of a workspace: its checks and addresses, the manifest reader and writer, and
// every outcome of a request against the fake bucket.

#include <gtest/gtest.h>

#include <thread>

#include "base/app_error.hpp"
#include "remote/s3_client.hpp"
#include "support/fake_s3.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::remote {
namespace {

using base::AppError;
using kv::settings::GitRemote;
using kv::settings::RemoteConfig;
using kv::settings::S3Remote;
using kv::test::FakeS3;
using kv::test::S3Call;
using kv::test::TestResponse;

S3Remote remote_for(const std::string& endpoint, bool path_style = true, std::string prefix = "") {
    S3Remote r;
    r.endpoint = endpoint;
    r.region = "auto";
    r.bucket = "bkt";
    r.prefix = std::move(prefix);
    r.access_key_id = "AKIDFAKE";
    r.secret_ref = "kelvanore/sync/bkt/AKIDFAKE";
    r.path_style = path_style;
    return r;
}

vars::MemorySecretStore store_with(std::string secret) {
    return vars::MemorySecretStore({{"kelvanore/sync/bkt/AKIDFAKE", std::move(secret)}});
}

class FailingStore final : public vars::SecretStore {
public:
    base::Result<std::optional<vars::SecretValue>> get(std::string_view) const override {
        return base::fail(base::app_error_new("keychain_error", "cannot build keychain entry"));
    }
    base::Status set(std::string_view, std::string_view) override { return {}; }
};

AppError error_of(const RemoteConfig& config, const vars::SecretStore& store) {
    auto client = s3_client_for_workspace(config, store);
    if (client) return AppError{"none", "built", std::nullopt};
    return client.error();
}

TEST(S3Client, ChecksComeInOrderWithTheirTexts) {
    const auto not_configured = [](std::string message, std::string detail) {
        return AppError{"sync_not_configured", std::move(message), std::move(detail)};
    };
    const AppError missing{"sync_auth", "the S3 secret access key is missing from the keychain; configure sync again",
                           std::nullopt};
    const vars::MemorySecretStore none;
    const vars::MemorySecretStore empty = store_with("");
    const vars::MemorySecretStore good = store_with(" s ");
    const FailingStore failing;
    const struct {
        RemoteConfig config;
        const vars::SecretStore* store;
        AppError error;
    } cases[] = {
        {GitRemote{}, &good, {"sync_not_configured", "not an S3 workspace", std::nullopt}},
        // The secret is looked at before the endpoint.
        {remote_for("not a url"), &none, missing},
        {remote_for("not a url"), &empty, missing},
        {remote_for("not a url"), &failing, {"keychain_error", "cannot build keychain entry", std::nullopt}},
        {remote_for("example.com"), &good, not_configured("invalid S3 endpoint", "relative URL without a base")},
        {remote_for("localhost:9000"), &good, not_configured("invalid S3 bucket configuration", "Url is missing the `host`")},
        {remote_for("ftp://example.com"), &good, not_configured("invalid S3 bucket configuration", "unsupported Url scheme")},
        {remote_for("http://127.0.0.1:9000", false),
         &good,
         not_configured("invalid S3 bucket configuration", "invalid IPv4 address")},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.config, *c.store), c.error) << c.error.message;

    // An invalid port is the parser's own text.
    AppError port = error_of(remote_for("http://h:99999"), good);
    EXPECT_EQ(port.code, "sync_not_configured");
    EXPECT_EQ(port.message, "invalid S3 endpoint");
    EXPECT_TRUE(port.detail && !port.detail->empty());
    // A bucket name that would leave its place in the address.
    for (const char* bucket : {"", "..", "a/b", "a?b", "a#b"}) {
        S3Remote r = remote_for("http://127.0.0.1:9000");
        r.bucket = bucket;
        EXPECT_EQ(error_of(r, good).message, "invalid S3 bucket configuration") << bucket;
    }
}

TEST(S3Client, AddressesAndKeys) {
    const vars::MemorySecretStore good = store_with(" s ");
    const struct {
        std::string endpoint;
        bool path_style;
        std::string prefix;
        std::string scheme, host, base_path, key;
    } cases[] = {
        {"http://127.0.0.1:9000/s3", true, "/team/a/", "http", "127.0.0.1:9000", "/s3/bkt/", "team/a/orders/get.yaml"},
        {"http://127.0.0.1:9000/s3/", true, "", "http", "127.0.0.1:9000", "/s3/bkt/", "orders/get.yaml"},
        {"https://s3.example.com", false, "///", "https", "bkt.s3.example.com", "/", "orders/get.yaml"},
        {"https://S3.example.com:443/x", false, "w", "https", "bkt.s3.example.com", "/x/", "w/orders/get.yaml"},
        {"http://example.com:8080/a b", false, "", "http", "bkt.example.com:8080", "/a%20b/", "orders/get.yaml"},
    };
    for (const auto& c : cases) {
        S3Remote r = remote_for(c.endpoint, c.path_style, c.prefix);
        auto client = s3_client_for_workspace(r, good);
        ASSERT_TRUE(client) << client.error().message;
        EXPECT_EQ(client->scheme, c.scheme);
        EXPECT_EQ(client->host, c.host);
        EXPECT_EQ(client->base_path, c.base_path) << c.endpoint;
        EXPECT_EQ(client->secret, " s ");
        EXPECT_EQ(s3_object_key(*client, "orders/get.yaml"), c.key);
    }
}

TEST(S3Client, ETagIsTheFirstPrintableValue) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const struct {
        H headers;
        std::optional<std::string> etag;
    } cases[] = {
        {{{"ETag", "\"abc\""}}, "\"abc\""},
        {{{"etag", "W/\"a b\t\""}, {"etag", "second"}}, "W/\"a b\t\""},
        {{{"etag", ""}}, ""},
        {{{"etag", "caf\xc3\xa9"}}, std::nullopt},
        {{{"etag", "a\x01"}}, std::nullopt},
        {{{"content-length", "0"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(response_etag(c.headers), c.etag);
}

TEST(S3Manifest, ReaderFormsAndMessages) {
    const FileEntry ab{"x", 1, std::nullopt, std::nullopt};
    const struct {
        std::string text;
        std::optional<Manifest> manifest;
        std::string message;  // the start of the error
    } cases[] = {
        {"{}", Manifest{0, {}}, ""},
        {" [] ", Manifest{0, {}}, ""},
        {R"([1, {"c/a.yaml": ["x", 1]}])", Manifest{1, {{"c/a.yaml", ab}}}, ""},
        {R"([1, {"c/a.yaml": ["x", 1, null, "t"]}])", Manifest{1, {{"c/a.yaml", {"x", 1, std::nullopt, "t"}}}}, ""},
        {R"({"files": {"c/a.yaml": ["x", 1, "b", "t", 5]}})", std::nullopt, "trailing characters"},
        {R"({"owner": {"deep": [1]}, "files": {"c/a.yaml": {"sha256": "x", "size": 1, "updatedBy": null, "more": 2}}})",
         Manifest{0, {{"c/a.yaml", ab}}}, ""},
        {R"({"files": {"c/a.yaml": {"sha256": "y", "size": 2}, "c/a.yaml": {"sha256": "x", "size": 1}}})",
         Manifest{0, {{"c/a.yaml", ab}}}, ""},
        {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {R"({"files": {"c/a.yaml": {"sha256": "x"}}})", std::nullopt, "missing field `size` at line 1 column"},
        {R"({"files": {"c/a.yaml": {"size": 1}}})", std::nullopt, "missing field `sha256`"},
        {R"({"files": {"c/a.yaml": {"sha256": "x", "size": -1}}})", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {R"({"files": {"c/a.yaml": {"sha256": "x", "size": 1.5}}})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"version": 70000})", std::nullopt, "invalid value: integer `70000`, expected u16"},
        {R"({"version": null})", std::nullopt, "invalid type: null, expected u16"},
        {R"({"version": 1, "version": 1})", std::nullopt, "duplicate field `version`"},
        {R"({"files": []})", std::nullopt, "invalid type: sequence, expected a map"},
        {"{} {}", std::nullopt, "trailing characters"},
        {"[1, {}, 3]", std::nullopt, "trailing characters"},
        {"[1,]", std::nullopt, "trailing comma"},
        {"null", std::nullopt, "invalid type: null, expected struct Manifest"},
        {R"({"files": {"c/a.yaml": ["x"]}})", std::nullopt,
         "invalid length 1, expected struct FileEntry with 4 elements"},
        {R"({"files": {"c/a.yaml": 5}})", std::nullopt, "invalid type: integer `5`, expected struct FileEntry"},
        // Bytes that are not UTF-8: an entry whose path holds them is dropped; elsewhere in an
        // entry, or outside the texts, they leave the manifest invalid.
        {"{\"files\": {\"c/\xff.yaml\": [\"y\", 2], \"c/a.yaml\": [\"x\", 1], \"c/\xc3.yaml\": [\"z\", 3]}}",
         Manifest{0, {{"c/a.yaml", ab}}}, ""},
        {"{\"files\": {\"c/a.yaml\": [\"x\xff\", 1]}}", std::nullopt, "invalid unicode code point"},
        {"{\"files\": {\"c/a.yaml\": [\"x\", 1, \"\xfe\"]}}", std::nullopt, "invalid unicode code point"},
        {"{\"files\": {\"c/a.yaml\": [\"x\", 1]}}\xff", std::nullopt, "trailing characters"},
        {"{\"files\": {\xff: [\"x\", 1]}}", std::nullopt, "key must be a string"},
    };
    for (const auto& c : cases) {
        auto read = read_manifest_text(c.text);
        if (c.manifest) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.manifest) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_TRUE(read.error().starts_with(c.message)) << c.text << ": " << read.error();
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        }
    }
    std::string deep(200, '[');
    EXPECT_FALSE(read_manifest_text(deep + std::string(200, ']')));
}

TEST(S3Manifest, WrittenTwoSpacedWithoutFinalLineBreak) {
    Manifest m{1,
               {{"c/b.yaml", {"bb", 2, "me@host", "2024-05-01T10:00:00Z"}},
                {"c/a.yaml", {"aa", 1, std::nullopt, std::nullopt}}}};
    EXPECT_EQ(*manifest_to_json(m),
              "{\n  \"version\": 1,\n  \"files\": {\n    \"c/a.yaml\": {\n      \"sha256\": \"aa\",\n      \"size\": 1\n"
              "    },\n    \"c/b.yaml\": {\n      \"sha256\": \"bb\",\n      \"size\": 2,\n      \"updatedBy\": "
              "\"me@host\",\n      \"updatedAt\": \"2024-05-01T10:00:00Z\"\n    }\n  }\n}");
    EXPECT_EQ(*manifest_to_json(Manifest{1, {}}), "{\n  \"version\": 1,\n  \"files\": {}\n}");
}

// A client for the fake bucket.
S3Client client_for(const FakeS3& fake, bool path_style = true, std::string secret = "fake/Secret+Key=1 ",
                    S3Options options = {}) {
    const std::string endpoint = path_style ? fake.endpoint() : fake.endpoint("localhost");
    auto client = s3_client_for_workspace(remote_for(endpoint, path_style, "/team/"), store_with(std::move(secret)),
                                          options);
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
}

TEST(S3Requests, ObjectsRoundTripOnBothAddressingStyles) {
    for (bool path_style : {true, false}) {
        FakeS3 fake;
        S3Client client = client_for(fake, path_style);
        auto etag = s3_put_object(client, "c/a b.yaml", "one", PutCondition::if_none_match());
        ASSERT_TRUE(etag) << etag.error().message;
        EXPECT_EQ(fake.object("team/c/a b.yaml"), "one");
        EXPECT_EQ(*etag, fake.etag("team/c/a b.yaml"));
        auto got = s3_get_object(client, "c/a b.yaml");
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->bytes, "one");
        EXPECT_EQ((*got)->etag, *etag);
        EXPECT_EQ(s3_object_exists(client, "c/a b.yaml"), true);
        EXPECT_EQ(s3_object_exists(client, "c/none.yaml"), false);
        EXPECT_EQ(s3_get_object(client, "c/none.yaml").value(), std::nullopt);
        EXPECT_EQ(s3_put_object(client, "c/a b.yaml", "two", PutCondition::if_none_match()).error().code, "sync_stale");
        EXPECT_EQ(s3_put_object(client, "c/a b.yaml", "two", PutCondition::if_match("\"other\"")).error().code,
                  "sync_stale");
        ASSERT_TRUE(s3_put_object(client, "c/a b.yaml", "", PutCondition::if_match(**etag)));
        EXPECT_EQ(fake.object("team/c/a b.yaml"), "");
        ASSERT_TRUE(s3_delete_object(client, "c/a b.yaml"));
        EXPECT_EQ(fake.object("team/c/a b.yaml"), std::nullopt);

        // Only the condition travels besides what HTTP itself needs.
        for (const S3Call& call : fake.calls()) {
            EXPECT_EQ(call.virtual_host, !path_style);
            for (const auto& [name, value] : call.headers) {
                EXPECT_TRUE(name == "Host" || name == "Content-Length" || name == "if-match" || name == "if-none-match")
                    << call.method << " " << name;
            }
        }
        const auto calls = fake.calls();
        EXPECT_EQ(calls[0].header("if-none-match"), "*");
        EXPECT_EQ(calls[6].header("if-match"), "\"other\"");
        EXPECT_EQ(calls[2].method, "HEAD");
    }
}

TEST(S3Requests, EveryOutcomeMapsToItsError) {
    FakeS3 other;
    struct Case {
        std::string name;
        TestResponse answer;
        AppError get;  // what a GET of an object gives; "none" for no object
    };
    const std::string body = "<Error><Code>InternalError</Code></Error>";
    const Case cases[] = {
        {"403", {403, {}, body}, {"sync_auth", "S3 rejected the credentials", std::nullopt}},
        {"401", {401, {}, body}, {"sync_auth", "S3 rejected the credentials", std::nullopt}},
        {"412", {412, {}, body}, {"sync_stale", "the remote changed since the review; review again", std::nullopt}},
        {"500", {500, {}, body}, {"sync_error", "S3 returned 500 Internal Server Error", body}},
        {"599", {599, {}, "x"}, {"sync_error", "S3 returned 599 <unknown status code>", "x"}},
        {"500 bad bytes", {500, {}, "a\xff"}, {"sync_error", "S3 returned 500 Internal Server Error", "a\xef\xbf\xbd"}},
        {"no such bucket",
         {404, {}, "<Code>NoSuchBucket</Code>"},
         {"sync_not_configured", "S3 bucket not found; check endpoint, bucket and region", "<Code>NoSuchBucket</Code>"}},
        {"no such key", {404, {}, "<Code>NoSuchKey</Code>"}, {"none", "", std::nullopt}},
        {"redirect elsewhere",
         {307, {{"Location", other.endpoint() + "/bkt/team/c/a.yaml"}}, "moved"},
         {"sync_error", "S3 returned 307 Temporary Redirect", "moved"}},
        {"redirect without location", {302, {}, ""}, {"sync_error", "S3 returned 302 Found", ""}},
    };
    for (const Case& c : cases) {
        FakeS3 fake;
        fake.intercept([&](const S3Call&) { return std::optional<TestResponse>(c.answer); });
        S3Client client = client_for(fake);
        auto got = s3_get_object(client, "c/a.yaml");
        if (c.get.code == "none") {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, std::nullopt) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.get) << c.name;
        }
    }
    EXPECT_TRUE(other.calls().empty());

    // HEAD never reads a 404's body; writes answered 404 name the bucket.
    FakeS3 fake;
    fake.intercept([](const S3Call&) { return std::optional<TestResponse>(TestResponse{404, {}, "NoSuchBucket"}); });
    S3Client client = client_for(fake);
    EXPECT_EQ(s3_object_exists(client, "c/a.yaml"), false);
    const AppError write_404{"sync_error", "S3 returned 404 for a write; check the bucket name", "NoSuchBucket"};
    EXPECT_EQ(s3_put_object(client, "c/a.yaml", "x", PutCondition::always()).error(), write_404);
    EXPECT_EQ(s3_delete_object(client, "c/a.yaml").error(), write_404);

    // The wrong secret, checked by the fake's own signature.
    S3Client wrong = client_for(fake, true, "fake/Secret+Key=1");
    EXPECT_EQ(s3_get_object(wrong, "c/a.yaml").error(), (AppError{"sync_auth", "S3 rejected the credentials", std::nullopt}));
}

TEST(S3Requests, RedirectsOnTheSameOriginAreFollowedAtMostTenTimes) {
    FakeS3 fake;
    fake.put("team/c/a.yaml", "A");
    int hops = 0;
    int limit = 3;
    fake.intercept([&](const S3Call& call) -> std::optional<TestResponse> {
        if (hops >= limit) return std::nullopt;
        ++hops;
        return TestResponse{307, {{"Location", call.target}}, ""};
    });
    S3Client client = client_for(fake);
    auto got = s3_get_object(client, "c/a.yaml");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->bytes, "A");
    EXPECT_EQ(hops, 3);
    hops = 0;
    limit = 100;
    EXPECT_EQ(s3_get_object(client, "c/a.yaml").error().message, "S3 returned 307 Temporary Redirect");
    EXPECT_EQ(hops, 11);
}

TEST(S3Requests, TransportFailuresHideTheAddress) {
    // Nothing listens.
    S3Remote refused = remote_for("http://127.0.0.1:" + std::to_string(test::closed_port()));
    auto client = s3_client_for_workspace(refused, store_with("s"));
    ASSERT_TRUE(client);
    AppError e = s3_get_object(*client, "c/a.yaml").error();
    EXPECT_EQ(e.code, "sync_offline");
    EXPECT_EQ(e.message, "cannot reach the S3 endpoint");
    ASSERT_TRUE(e.detail);
    EXPECT_EQ(e.detail->find("X-Amz"), std::string::npos) << *e.detail;
    EXPECT_EQ(e.detail->find("/bkt/"), std::string::npos) << *e.detail;

    // A stalled answer ends at the client's limit.
    FakeS3 fake;
    fake.intercept([](const S3Call&) {
        return std::optional<TestResponse>(TestResponse{200, {}, "slow", std::chrono::milliseconds(1200)});
    });
    S3Client slow = client_for(fake, true, "fake/Secret+Key=1 ", S3Options{std::chrono::milliseconds(300)});
    e = s3_get_object(slow, "c/a.yaml").error();
    EXPECT_EQ(e.code, "sync_offline");
    EXPECT_EQ(e.message, "cannot reach the S3 endpoint");
    EXPECT_EQ(e.detail->find("X-Amz"), std::string::npos) << *e.detail;
}

TEST(S3Requests, ManifestReadAndConditionalWrite) {
    FakeS3 fake;
    S3Client client = client_for(fake);
    auto empty = s3_read_manifest(client);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->manifest, (Manifest{1, {}}));
    EXPECT_EQ(empty->etag, std::nullopt);

    Manifest m{0, {{"c/a.yaml", {"aa", 1, std::nullopt, std::nullopt}}}};
    auto first = s3_write_manifest(client, m, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fake.calls().back().header("if-none-match"), "*");
    EXPECT_EQ(fake.object("team/.kelvanore-manifest.json"), *manifest_to_json(Manifest{1, m.files}));
    // A second first write, and a write over a version that is gone, are stale.
    EXPECT_EQ(s3_write_manifest(client, m, std::nullopt).error().code, "sync_stale");
    m.files["c/b.yaml"] = {"bb", 2, std::nullopt, std::nullopt};
    EXPECT_EQ(s3_write_manifest(client, m, "\"old\"").error().code, "sync_stale");
    auto second = s3_write_manifest(client, m, *first);
    ASSERT_TRUE(second);
    EXPECT_EQ(fake.calls().back().header("if-match"), **first);
    auto read = s3_read_manifest(client);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->manifest, (Manifest{1, m.files}));
    EXPECT_EQ(read->etag, *second);

    // A server that answers a write without an ETag: the manifest is read once more for it.
    fake.intercept([](const S3Call& call) -> std::optional<TestResponse> {
        if (call.method == "PUT") return TestResponse{200, {}, ""};
        return std::nullopt;
    });
    auto no_etag = s3_write_manifest(client, m, *second);
    ASSERT_TRUE(no_etag);
    EXPECT_EQ(*no_etag, fake.etag("team/.kelvanore-manifest.json"));
    EXPECT_EQ(fake.calls().back().method, "GET");

    fake.intercept({});
    fake.put("team/.kelvanore-manifest.json", R"({"version": 70000})");
    AppError bad = s3_read_manifest(client).error();
    EXPECT_EQ(bad.code, "sync_error");
    EXPECT_EQ(bad.message, "invalid remote manifest");
    EXPECT_EQ(bad.detail, "invalid value: integer `70000`, expected u16 at line 1 column 17");
}

}  // namespace
}  // namespace kv::remote
