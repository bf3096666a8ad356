// The pure steps around a request: the Host rule, the target's path and query, the framing of a
// response, the upstream URL and the hop-by-hop headers of the pass-through.

#include <gtest/gtest.h>

#include <string>

#include "mock/connection.hpp"
#include "mock/handler.hpp"
#include "mock/proxy.hpp"
#include "mock/server_state.hpp"

TEST(MockHandler, HostRule) {
    const struct { std::optional<std::string> host; bool served; } cases[] = {
        {std::nullopt, true},
        {"localhost", true}, {"LocalHost:4010", true}, {"api.localhost", true}, {"API.LOCALHOST:1", true},
        {"127.0.0.1", true}, {"10.1.2.3:80", true}, {"[::1]", true}, {"[::1]:4010", true}, {"user@localhost", true},
        {"localhost.", false}, {"example.com", false}, {"", false}, {"localhost\x80", false},
        {"localhost/x", false}, {"[::1", false}, {"::1", false}, {"localhost:80x", false}, {"evil.localhost.com", false},
        {"[example]", false}, {"01.2.3.4", false},
    };
    for (const auto& c : cases) {
        kv::mock::HeaderPairs headers{{"Accept", "*/*"}};
        if (c.host) headers.emplace_back("Host", *c.host);
        EXPECT_EQ(kv::mock::check_mock_host(headers), c.served) << c.host.value_or("(none)");
    }
    // Only the first Host header counts.
    EXPECT_TRUE(kv::mock::check_mock_host({{"host", "localhost"}, {"host", "evil.test"}}));
}

TEST(MockHandler, TargetPathAndQuery) {
    const struct { const char* target; const char* path; std::optional<std::string> query; } cases[] = {
        {"/a/b?x=1", "/a/b", "x=1"}, {"/a?", "/a", ""}, {"/a", "/a", std::nullopt},
        {"http://h", "/", std::nullopt}, {"http://h/p?q", "/p", "q"}, {"h:443", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::mock::target_path(c.target), c.path) << c.target;
        EXPECT_EQ(kv::mock::target_query(c.target), c.query) << c.target;
    }
}

TEST(MockHandler, ResponseFraming) {
    using kv::mock::HttpAnswer;
    const std::string date = "date: " + kv::mock::imf_fixdate_now() + "\r\n";
    const struct {
        const char* name;
        HttpAnswer answer;
        bool head;
        bool close;
        std::string bytes;
    } cases[] = {
        {"own framing replaced", {200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}}, "hi"},
         false, false, "HTTP/1.1 200 OK\r\nx-a: 1\r\n" + date + "content-length: 2\r\n\r\nhi"},
        {"HEAD keeps the length, sends no body", {200, {}, "hello"}, true, false,
         "HTTP/1.1 200 OK\r\n" + date + "content-length: 5\r\n\r\n"},
        {"204 has neither", {204, {}, "x"}, false, false, "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
        {"304 has neither", {304, {}, "x"}, false, true, "HTTP/1.1 304 Not Modified\r\n" + date + "connection: close\r\n\r\n"},
        {"the answer's own date", {599, {{"Date", "yesterday"}}, ""}, false, false,
         "HTTP/1.1 599 \r\ndate: yesterday\r\ncontent-length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::mock::frame_response(c.answer, c.head, c.close), c.bytes) << c.name;
    EXPECT_EQ(kv::mock::imf_fixdate_now().size(), 29u);
}

TEST(MockHandler, BuildMockResponseRefusesWhatCannotBeSent) {
    const auto fallback = kv::mock::fallback_answer();
    EXPECT_EQ(fallback.body.size(), 55u);
    const struct { std::uint16_t status; kv::mock::HeaderPairs headers; bool sent; } cases[] = {
        {200, {{"x", "a\tb"}}, true}, {999, {}, true}, {1000, {}, false}, {101, {}, false}, {100, {}, false},
        {200, {{"bad name", "v"}}, false}, {200, {{"x", "a\r\nb"}}, false}, {200, {{"x", "\x7f"}}, false},
    };
    for (const auto& c : cases) {
        kv::mock::MockResponse answer;
        answer.status = c.status;
        answer.headers = c.headers;
        const auto sent = kv::mock::build_mock_response(answer);
        EXPECT_EQ(sent == fallback, !c.sent) << c.status;
    }
}

TEST(MockProxy, UpstreamUrl) {
    const struct { const char* upstream; const char* target; std::optional<std::string> remainder; const char* url; } cases[] = {
        {"https://u.test/api", "/api/users?page=2", std::nullopt, "https://u.test/api/users?page=2"},
        {"https://u.test/api", "/api", std::nullopt, "https://u.test/api/"},
        {"https://u.test/api", "/api/", std::nullopt, "https://u.test/api/"},
        {"https://u.test/api", "/apix", std::nullopt, "https://u.test/api/apix"},
        {"https://u.test/api", "/users", std::nullopt, "https://u.test/api/users"},
        {"https://u.test", "/users?x", std::nullopt, "https://u.test/users?x"},
        {"https://u.test", "/users?", std::nullopt, "https://u.test/users?"},
        {"https://u.test", "/base/items?q", "/items", "https://u.test/items?q"},
        {"https://u.test", "/a/../b%2F", std::nullopt, "https://u.test/a/../b%2F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::mock::build_upstream_url(c.upstream, c.target, c.remainder), c.url) << c.target;
    }
}

TEST(MockProxy, HopHeaders) {
    kv::mock::HeaderPairs headers{{"Connection", "X-Debug, keep-alive, , bad name"}, {"X-Debug", "1"},
                                  {"Keep-Alive", "5"}, {"TE", "trailers"}, {"Content-Length", "3"},
                                  {"Authorization", "Bearer t"}, {"Connection", "caf\xE9, X-Other"},
                                  {"X-Other", "kept"}, {"Upgrade", "h2c"}, {"Cookie", "a=1"}};
    kv::mock::strip_hop_headers(headers);
    EXPECT_EQ(headers, (kv::mock::HeaderPairs{{"Authorization", "Bearer t"}, {"X-Other", "kept"}, {"Cookie", "a=1"}}));
}

TEST(MockProxy, PasswordsMasked) {
    const struct { const char* url; const char* shown; } cases[] = {
        {"https://user:secret@api.test/x?p=a:b@c", "https://user:***@api.test/x?p=a:b@c"},
        {"https://user@api.test", "https://user@api.test"},
        {"https://api.test/a:b@c", "https://api.test/a:b@c"},
        {"https://u:@api.test", "https://u:@api.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::mock::mask_url_password(c.url), c.shown) << c.url;
}
