// Requests built to break the server: oversized parts of a chunked body, heads with many fields,
// Connection values the HTTP layer would refuse, and bytes that are not UTF-8 in the target.
// Each gets an answer and the server keeps serving.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "mock_server.hpp"
#include "support/http_servers.hpp"

using kv::mock::MockMode;
using kv::test::exchange_raw;
using kv::test::MockFixture;
using kv::test::simple_request;

namespace {

struct Echo : MockFixture {
    Echo() {
        folder.write("collection.yaml", "name: Demo\n");
        folder.write("echo.yaml", "name: Echo\nmethod: POST\nurl: /echo\nexamples:\n- name: OK\n  status: 200\n  body: ok\n");
    }
};

std::string chunked_post(std::string_view chunks) {
    return "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

std::string many_tiny_chunks(std::size_t count) {
    std::string out;
    out.reserve(count * 6 + 5);
    for (std::size_t i = 0; i < count; ++i) out += "1\r\na\r\n";
    out += "0\r\n\r\n";
    return out;
}

}  // namespace

TEST(MockHostileInput, ParserLimitsAnswerAndKeepServing) {
    Echo served;
    served.start(MockMode::mock);
    std::string many_fields = "GET /echo HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 20000; ++i) many_fields += "a:\r\n";
    many_fields += "\r\n";
    const struct {
        const char* name;
        std::string request;
        std::vector<int> statuses;  // any of these
    } cases[] = {
        {"trailer field over 64 KiB", chunked_post("0\r\nX: " + std::string(70000, 'x') + "\r\n\r\n"), {400, 431}},
        {"many trailer fields", chunked_post("0\r\n" + [] {
             std::string t;
             for (int i = 0; i < 20000; ++i) t += "t:\r\n";
             return t;
         }() + "\r\n"), {400, 431}},
        {"chunk extension over 64 KiB", chunked_post("1;" + std::string(70000, 'e') + "\r\na\r\n0\r\n\r\n"), {400, 413, 431}},
        {"chunk size line without end", chunked_post(std::string(70000, '0')), {400, 413, 431}},
        {"many tiny chunks", chunked_post(many_tiny_chunks(50000)), {200}},
        {"small trailer", chunked_post("1\r\na\r\n0\r\nX-T: 1\r\n\r\n"), {200}},
        {"many header fields", many_fields, {400, 431}},
    };
    for (const auto& c : cases) {
        const auto answer = exchange_raw(served.port(), c.request);
        EXPECT_TRUE(std::ranges::find(c.statuses, answer.status) != c.statuses.end())
            << c.name << ": " << answer.status << " " << answer.head;
        // The server is still there.
        EXPECT_EQ(exchange_raw(served.port(), simple_request("POST", "/echo", "", "x")).status, 200) << c.name;
    }
    // The body of many tiny chunks arrived whole.
    const auto tiny = exchange_raw(served.port(), chunked_post(many_tiny_chunks(3000)));
    EXPECT_EQ(tiny.status, 200);
    EXPECT_EQ(served.last_entry()->request.body.text, std::string(3000, 'a'));
}

TEST(MockHostileInput, ConnectionValuesTheParserWouldRefuseAreForwarded) {
    kv::test::TestServer upstream([](const kv::test::TestRequest&) { return kv::test::TestResponse{200, {}, "real"}; });
    MockFixture served;
    served.folder.write("collection.yaml", "name: Demo\nmock:\n  upstream: " + upstream.url("") + "\n");
    served.start(MockMode::passthrough);
    const struct {
        const char* name;
        std::string connection;  // raw value bytes
        bool debug_dropped;      // x-debug listed in a usable value
    } cases[] = {
        {"byte above 0x7E", "X-Debug, caf\xC3\xA9", false},
        {"token with a slash", "X-Debug, a/b", true},
        {"at sign", "@, X-Debug", true},
    };
    for (const auto& c : cases) {
        const std::size_t before = upstream.requests().size();
        const auto answer = exchange_raw(
            served.port(), "GET /p HTTP/1.1\r\nHost: localhost\r\nX-Debug: 1\r\nX-Keep: 2\r\nConnection: " + c.connection +
                               "\r\nProxy-Connection: " + c.connection + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.head;
        ASSERT_EQ(upstream.requests().size(), before + 1) << c.name;
        const auto seen = upstream.requests().back();
        EXPECT_FALSE(seen.has_header("connection")) << c.name;
        EXPECT_FALSE(seen.has_header("proxy-connection")) << c.name;
        EXPECT_EQ(seen.header("x-keep"), "2") << c.name;
        EXPECT_EQ(seen.has_header("x-debug"), !c.debug_dropped) << c.name;
        // The entry shows the header as received (made valid UTF-8).
        const auto entry = served.last_entry();
        ASSERT_TRUE(entry);
        const auto& headers = entry->request.headers;
        const auto found = std::ranges::find_if(headers, [](const auto& h) { return h.first == "connection"; });
        ASSERT_NE(found, headers.end()) << c.name;
        EXPECT_EQ(found->second, kv::base::lossy_utf8(c.connection)) << c.name;
    }
}

TEST(MockHostileInput, TextFromTheWireIsValidUtf8) {
    Echo served;
    served.start(MockMode::mock);
    const struct {
        const char* target;
        const char* path;
        std::optional<std::string> query;
    } cases[] = {
        {"/\xff\xfe", "/\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
        {"/a?q=\xff", "/a", "q=\xEF\xBF\xBD"},
        {"/caf\xC3\xA9?x=\xC3\xA9", "/caf\xC3\xA9", "x=\xC3\xA9"},
    };
    for (const auto& c : cases) {
        exchange_raw(served.port(), simple_request("GET", c.target));
        const auto entry = served.last_entry();
        ASSERT_TRUE(entry) << c.target;
        EXPECT_EQ(entry->event.path, c.path);
        EXPECT_EQ(entry->event.query, c.query);
        // The event line and the exchange reply are both valid UTF-8.
        kv::base::JsonWriter w;
        write_json(w, *entry);
        const auto text = std::move(w).finish();
        ASSERT_TRUE(text);
        EXPECT_TRUE(kv::base::is_valid_utf8(*text)) << *text;
        EXPECT_NO_THROW({
            const auto parsed = nlohmann::json::parse(*text);
            static_cast<void>(parsed);
        });
    }
    // A method that is an extension token stays as sent.
    exchange_raw(served.port(), simple_request("PURGE", "/x"));
    EXPECT_EQ(served.last_entry()->event.method, "PURGE");
}
