// Recording a real answer as an example: which headers stay, which request takes it, how the
// example is named, placed and given its body, and how a new request is made.

#include <gtest/gtest.h>

#include <string>

#include "mock/record.hpp"
#include "support/temp_folder.hpp"

using kv::mock::MockExchange;
using kv::mock::TrafficSource;
using kv::model::Example;
using kv::test::TempFolder;

namespace {

MockExchange exchange(std::string method, std::string path, std::uint16_t status,
                      kv::mock::HeaderPairs headers = {}, std::string body = "",
                      std::optional<std::string> request_path = std::nullopt) {
    MockExchange x;
    x.event.method = std::move(method);
    x.event.path = std::move(path);
    x.event.status = status;
    x.event.source = TrafficSource::proxy;
    x.event.request_path = std::move(request_path);
    x.response.headers = std::move(headers);
    x.response.body = kv::mock::traffic_body_text(body);
    return x;
}

kv::model::RequestEntry record_entry(std::string path, std::string url, std::vector<Example> examples = {}) {
    kv::model::RequestEntry e;
    e.path = std::move(path);
    e.request.name = "saved";
    e.request.url = std::move(url);
    e.request.examples = std::move(examples);
    return e;
}

Example record_example(std::string name, std::uint16_t status) {
    Example e;
    e.name = std::move(name);
    e.status = status;
    return e;
}

std::vector<std::string> names(const kv::model::Request& r) {
    std::vector<std::string> out;
    for (const auto& e : r.examples) out.push_back(e.name + "/" + std::to_string(e.status));
    return out;
}

}  // namespace

TEST(MockRecord, KeptHeaders) {
    const struct { const char* name; bool kept; } cases[] = {
        {"Date", false}, {"ETag", false}, {"CF-Ray", false}, {"X-RateLimit-Remaining", false},
        {"content-length", false}, {"Transfer-Encoding", false}, {"reporting-endpoints", false},
        {"X-Request-Id", true}, {"Content-Type", true}, {"x", true}, {"cf", true},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::mock::keep_recorded_header(c.name), c.kept) << c.name;
}

TEST(MockRecord, RefusedExchanges) {
    TempFolder root;
    kv::model::Collection collection;
    collection.requests.push_back(record_entry("a.yaml", "/users/{{id}}"));
    MockExchange from_example = exchange("GET", "/users/1", 200);
    from_example.event.source = TrafficSource::mock;
    MockExchange binary = exchange("GET", "/users/1", 200, {}, "\xFF");
    const struct {
        MockExchange x;
        const char* message;
    } cases[] = {
        {from_example, "only real API responses can be recorded"},
        {binary, "response body is too large or binary to record"},
        {exchange("TRACE", "/users/1", 200), "method TRACE cannot be recorded"},
        {exchange("POST", "/users/1", 200, {}, "", "a.yaml"),
         "the matched request was removed or changed; send the request again before recording"},
        {exchange("GET", "/users/1", 200, {}, "", "gone.yaml"),
         "the matched request was removed or changed; send the request again before recording"},
    };
    for (const auto& c : cases) {
        const auto r = kv::mock::record_example(root.path(), collection, c.x, false);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, "mock_record_error");
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(MockRecord, NamingAndPlacement) {
    TempFolder root;
    const struct {
        const char* name;
        std::vector<Example> before;
        std::uint16_t status;
        bool automatic;
        std::vector<std::string> after;
        std::size_t replaced;
    } cases[] = {
        {"by hand, twice", {record_example("Recorded 200", 200)}, 200, false, {"Recorded 200/200", "Recorded 200 2/200"}, 0},
        {"automatic replaces every example of the status in place of the first",
         {record_example("a", 201), record_example("mine", 200), record_example("b", 404), record_example("Recorded 200", 200)}, 200, true,
         {"a/201", "Recorded 200/200", "b/404"}, 2},
        {"automatic, a name taken by another status", {record_example("Recorded 201", 200)}, 201, true,
         {"Recorded 201/200", "Recorded 201 2/201"}, 0},
    };
    for (const auto& c : cases) {
        kv::model::Collection collection;
        collection.requests.push_back(record_entry("a.yaml", "https://api.test/users/{{id}}", c.before));
        const auto r = kv::mock::record_example(root.path(), collection, exchange("get", "/users/9", c.status), c.automatic);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->path, "a.yaml") << c.name;
        EXPECT_EQ(names(r->request), c.after) << c.name;
        EXPECT_EQ(r->outcome.replaced, c.replaced) << c.name;
    }
}

TEST(MockRecord, ExampleBodyAndHeaders) {
    TempFolder root;
    kv::model::Collection collection;
    collection.requests.push_back(record_entry("a.yaml", "/x"));
    using kv::base::Value;
    const struct {
        const char* content_type;
        const char* body;
        std::optional<Value> expected;
    } cases[] = {
        {"application/json", "[1,2]", Value(kv::base::ValueList{Value(1), Value(2)})},
        {"application/json", R"({"b":1,"a":2})", Value(kv::base::ValueMap{{Value("b"), Value(1)}, {Value("a"), Value(2)}})},
        {"application/json", "42", Value("42")},
        {"application/json", "not json", Value("not json")},
        {"application/JSON", "[1]", Value("[1]")},
        {"text/plain", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto x = exchange("GET", "/x", 200,
                                {{"content-type", c.content_type}, {"date", "now"}, {"x-request-id", "1"}, {"cf-ray", "r"}},
                                c.body);
        const auto r = kv::mock::record_example(root.path(), collection, x, false);
        ASSERT_TRUE(r) << c.body;
        const Example& added = r->request.examples.back();
        EXPECT_EQ(added.body, c.expected) << c.content_type << " " << c.body;
        EXPECT_EQ(added.headers, (kv::model::StringMap{{"content-type", c.content_type}, {"x-request-id", "1"}}));
        EXPECT_FALSE(added.when);
    }
}

TEST(MockRecord, NewRequests) {
    TempFolder root;
    const struct {
        const char* upstream;
        const char* url;
        const char* file;
    } cases[] = {
        {"https://api.test/", "https://api.test/users/7", "recorded/get-https-api-test-users-7.yaml"},
        {"https://api.test/v1", "/users/7", "recorded/get-users-7.yaml"},
        {"", "/users/7", "recorded/get-users-7.yaml"},
    };
    for (const auto& c : cases) {
        kv::model::Collection collection;
        if (*c.upstream) collection.meta.mock.upstream = c.upstream;
        MockExchange x = exchange("GET", "/users/7", 200);
        x.event.query = "active=true&tag=a&&tag=b";
        const auto r = kv::mock::record_example(root.path(), collection, x, true);
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->request.url, c.url);
        EXPECT_EQ(r->request.name, std::string("GET ") + c.url);
        EXPECT_EQ(r->path, c.file);
        EXPECT_EQ(r->request.params, (kv::model::StringMap{{"active", "true"}, {"tag", "b"}}));
    }
    // A second new request while the first is only a draft, and one whose name is taken on disk.
    kv::model::Collection collection;
    collection.requests.push_back(record_entry("recorded/get-users-8.yaml", "/elsewhere"));
    EXPECT_EQ(kv::mock::record_example(root.path(), collection, exchange("GET", "/users/8", 200), false)->path,
              "recorded/get-users-8-2.yaml");
    root.write("recorded/get-users-9.yaml", "name: x\n");
    EXPECT_EQ(kv::mock::record_example(root.path(), collection, exchange("GET", "/users/9", 200), false)->path,
              "recorded/get-users-9-2.yaml");
}
