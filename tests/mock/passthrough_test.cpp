// Forwarding to a real API on loopback: headers in both directions, framing, redirects, broken
// and missing upstreams, and automatic recording into drafts that route the next request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mock/record.hpp"
#include "mock_server.hpp"
#include "support/http_servers.hpp"

using kv::mock::MockMode;
using kv::test::exchange_raw;
using kv::test::MockFixture;
using kv::test::simple_request;

namespace {

struct Upstreamed : MockFixture {
    explicit Upstreamed(const std::string& upstream) {
        folder.write("collection.yaml", "name: Demo\nmock:\n  upstream: " + upstream + "\n");
        folder.write("users.yaml",
                     "name: User\nmethod: GET\nurl: /users/{{id}}\nexamples:\n- name: Saved\n  status: 200\n  body: saved\n");
        folder.write("live.yaml", "name: Live\nmethod: GET\nurl: /live\nmock: passthrough\nexamples:\n- name: S\n  status: 200\n");
    }
};

}  // namespace

TEST(MockPassthrough, HeadersBothWaysAndOwnFraming) {
    kv::test::TestServer upstream([](const kv::test::TestRequest&) {
        return kv::test::TestResponse{
            200, {{"Content-Type", "text/plain"}, {"X-Up", "1"}, {"Connection", "X-Drop"}, {"X-Drop", "2"}}, "hello"};
    });
    Upstreamed served(upstream.url("/base"));
    served.start(MockMode::hybrid);
    const auto answer = exchange_raw(
        served.port(), simple_request("POST", "/base/anything?q=1",
                                      "Authorization: Bearer t\r\nAccept-Encoding: gzip\r\nTE: trailers\r\n"
                                      "X-Debug: 1\r\nConnection: close, X-Debug\r\n",
                                      "data"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_EQ(answer.header("x-up"), "1");
    EXPECT_FALSE(answer.header("x-drop"));
    EXPECT_EQ(answer.header("content-length"), "5");

    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto seen = upstream.requests().front();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/base/anything?q=1");
    EXPECT_EQ(seen.body, "data");
    EXPECT_EQ(seen.header("authorization"), "Bearer t");
    EXPECT_EQ(seen.header("accept-encoding"), "identity");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_FALSE(seen.has_header("te"));
    EXPECT_FALSE(seen.has_header("x-debug"));
    EXPECT_FALSE(seen.has_header("accept"));
    EXPECT_FALSE(seen.has_header("expect"));

    const auto entry = served.last_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->event.source, kv::mock::TrafficSource::proxy);
    EXPECT_EQ(entry->upstream_url, upstream.url("/base/anything?q=1"));
    EXPECT_FALSE(entry->event.route);
}

TEST(MockPassthrough, HybridDecidesByExamplesAndMark) {
    kv::test::TestServer upstream([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "real"}; });
    Upstreamed served(upstream.url(""));
    served.start(MockMode::hybrid);
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/users/1")).body, "saved");
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/live")).body, "real");
    EXPECT_EQ(served.last_entry()->event.route, "Live");
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/unknown")).body, "real");
    served.stop();
    served.start(MockMode::passthrough);
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/users/1")).body, "real");
}

TEST(MockPassthrough, RawUpstreamAnswers) {
    const struct {
        const char* name;
        std::string reply;
        int status;
        std::string body;
        std::optional<std::string> location;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         200, "hello", std::nullopt},
        {"redirect passed on", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "",
         "/elsewhere"},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 502, "", std::nullopt},
    };
    for (const auto& c : cases) {
        kv::test::RawServer upstream(c.reply, kv::test::RawServer::After::close);
        Upstreamed served(upstream.url(""));
        served.start(MockMode::passthrough);
        const auto answer = exchange_raw(served.port(), simple_request("GET", "/x"));
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status != 502) {
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
        EXPECT_EQ(answer.header("location"), c.location) << c.name;
        EXPECT_FALSE(answer.header("transfer-encoding")) << c.name;
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size())) << c.name;
        if (c.status == 502) {
            const auto body = nlohmann::json::parse(answer.body);
            EXPECT_EQ(body["code"], "upstream_error");
            EXPECT_EQ(body["message"], "upstream request failed");
            EXPECT_TRUE(body["detail"].is_string());
        }
    }
}

TEST(MockPassthrough, RefusedConnection) {
    Upstreamed served("http://127.0.0.1:" + std::to_string(kv::test::closed_port()));
    served.start(MockMode::passthrough);
    const auto answer = exchange_raw(served.port(), simple_request("GET", "/x?y"));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body,
              R"({"code":"upstream_error","detail":"The connection was refused. Check the API address, port and whether )"
              R"(the server is running.","message":"upstream request failed"})");
    EXPECT_EQ(served.last_entry()->event.source, kv::mock::TrafficSource::error);
    EXPECT_TRUE(served.last_entry()->upstream_url->ends_with("/x?y"));
}

TEST(MockPassthrough, PasswordHiddenInTheEntry) {
    kv::test::TestServer upstream([](const kv::test::TestRequest& r) {
        return kv::test::TestResponse{200, {}, r.header("authorization")};
    });
    Upstreamed served("http://me:pw@127.0.0.1:" + std::to_string(upstream.port()));
    served.start(MockMode::passthrough);
    const auto answer = exchange_raw(served.port(), simple_request("GET", "/x"));
    EXPECT_EQ(answer.body, "Basic bWU6cHc=");
    EXPECT_EQ(served.last_entry()->upstream_url, "http://me:***@127.0.0.1:" + std::to_string(upstream.port()) + "/x");
}

TEST(MockPassthrough, AutomaticRecordingRoutesTheNextRequest) {
    int calls = 0;
    kv::test::TestServer upstream([&calls](const kv::test::TestRequest& r) {
        ++calls;
        if (r.target.starts_with("/missing")) return kv::test::TestResponse{404, {}, "no"};
        return kv::test::TestResponse{200, {{"Content-Type", "application/json"}, {"Date", "x"}}, R"({"b":1,"a":[2]})"};
    });
    Upstreamed served(upstream.url(""));
    served.start(MockMode::hybrid, true);

    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/orders/5?x=1")).status, 200);
    auto entry = served.last_entry();
    EXPECT_TRUE(entry->event.recorded);
    EXPECT_FALSE(entry->event.record_error);
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/missing")).status, 404);
    EXPECT_FALSE(served.last_entry()->event.recorded);

    const auto drafts = kv::mock::list_recordings(served.state());
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].path, "recorded/get-http-127-0-0-1-" + std::to_string(upstream.port()) + "-orders-5.yaml");
    EXPECT_FALSE(drafts[0].saved_examples);
    EXPECT_EQ(drafts[0].revision, 1u);
    ASSERT_EQ(drafts[0].request.examples.size(), 1u);
    EXPECT_EQ(drafts[0].request.examples[0].name, "Recorded 200");

    // The draft's example now answers, keys in the real API's order.
    const auto again = exchange_raw(served.port(), simple_request("GET", "/orders/5"));
    EXPECT_EQ(again.body, R"({"b":1,"a":[2]})");
    EXPECT_EQ(served.last_entry()->event.source, kv::mock::TrafficSource::mock);
    EXPECT_EQ(calls, 2);

    // Resolving an older revision keeps the draft; the current one drops it.
    EXPECT_EQ(kv::mock::resolve_recording(served.state(), drafts[0].path, 9).value(), false);
    EXPECT_EQ(kv::mock::resolve_recording(served.state(), "recorded//" + drafts[0].path.filename().string(), 1).value(), true);
    EXPECT_TRUE(kv::mock::list_recordings(served.state()).empty());
    EXPECT_EQ(kv::mock::resolve_recording(served.state(), "recorded/none.yaml", 4).value(), true);
}

TEST(MockPassthrough, ManualRecordingAndDraftsGivenAtStart) {
    kv::test::TestServer upstream([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "v"}; });
    Upstreamed served(upstream.url(""));
    served.start(MockMode::passthrough);
    exchange_raw(served.port(), simple_request("GET", "/users/3"));
    const std::uint64_t id = served.last_entry()->event.id;
    ASSERT_TRUE(kv::mock::record_from_traffic(served.state(), id));
    ASSERT_TRUE(kv::mock::record_from_traffic(served.state(), id));
    EXPECT_TRUE(served.last_entry()->event.recorded);
    auto drafts = kv::mock::list_recordings(served.state());
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].path, "users.yaml");
    ASSERT_TRUE(drafts[0].saved_examples);
    EXPECT_EQ(drafts[0].saved_examples->size(), 1u);
    EXPECT_EQ(drafts[0].revision, 2u);
    ASSERT_EQ(drafts[0].request.examples.size(), 3u);
    EXPECT_EQ(drafts[0].request.examples[2].name, "Recorded 200 2");
    EXPECT_EQ(kv::mock::record_from_traffic(served.state(), 999).error().message,
              "this request is no longer in the traffic list");

    // Drafts of revisions 3 and 9 make the next revision 10; a failed change keeps map and rules.
    drafts[0].revision = 3;
    auto other = drafts[0];
    other.revision = 9;
    other.path = "other.yaml";
    other.saved_examples.reset();
    ASSERT_TRUE(kv::mock::set_mock_drafts(served.state(), {drafts[0], other}));
    EXPECT_EQ(served.state().next_revision.load(), 10u);
    served.folder.write("collection.yaml", "name: Demo\nmock:\n  chaos: 101\n");
    EXPECT_FALSE(kv::mock::set_mock_drafts(served.state(), {}));
    EXPECT_EQ(kv::mock::list_recordings(served.state()).size(), 2u);
    EXPECT_EQ(served.state().next_revision.load(), 10u);
    EXPECT_FALSE(kv::mock::reload_mock_rules(served.state()));
    EXPECT_EQ(exchange_raw(served.port(), simple_request("GET", "/users/3")).body, "v");
}
