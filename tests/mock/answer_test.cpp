// Error answers of the mock server, and which answers can be sent as they are.

#include <gtest/gtest.h>

#include <string>

#include "mock/answer.hpp"

using kv::mock::HttpAnswer;
using kv::mock::MockResponse;
using kv::mock::TrafficSource;

namespace {

TEST(MockAnswer, ErrorAnswersHaveOneHeaderAndACompactBody) {
    const auto answer = kv::mock::mock_error_response(404, "no_route", "no route matches this request", TrafficSource::mock);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.headers, (kv::mock::HeaderPairs{{"content-type", "application/json"}}));
    EXPECT_EQ(answer.body, R"({"code":"no_route","message":"no route matches this request"})");
    EXPECT_EQ(answer.source, TrafficSource::mock);
    // The operands convert to bool as "holds a value", so a single value in any of the three fails
    // the check.
    EXPECT_FALSE(answer.route || answer.request_path || answer.upstream_url);

    // The message holds real quotes, one backslash and a real newline. The raw string spells out
    // the escapes that must stand in the JSON text.
    EXPECT_EQ(kv::mock::mock_error_body("var_not_found", "variable \"a\\b\"\n"),
              R"({"code":"var_not_found","message":"variable \"a\\b\"\n"})");
    // With a third argument the second one moves to "detail" and the third becomes "message". The
    // keys still come in alphabetical order.
    EXPECT_EQ(kv::mock::mock_error_body("upstream_error", "connection refused", "upstream request failed"),
              R"({"code":"upstream_error","detail":"connection refused","message":"upstream request failed"})");
}

TEST(MockAnswer, FallbackIsTheFixed500WithoutHeaders) {
    const HttpAnswer fallback = kv::mock::fallback_answer();
    EXPECT_EQ(fallback.status, 500);
    EXPECT_TRUE(fallback.headers.empty());
    EXPECT_EQ(fallback.body, R"({"code":"mock_error","message":"cannot build response"})");
    EXPECT_EQ(fallback.body.size(), 55u);
}

TEST(MockAnswer, AnswersThatCannotBeSentGiveTheFallback) {
    // The rows sit on both sides of each edge: statuses 200 and 999 pass, 199 and 1000 do not. A
    // tab, a byte above 0x7f and an empty value pass in a header value, while CR LF, NUL and DEL
    // do not. Names that differ only in case are both kept.
    const struct {
        std::uint16_t status;
        kv::mock::HeaderPairs headers;
        bool sent;
    } cases[] = {
        {200, {}, true},
        {999, {}, true},
        {204, {{"x-a", "1"}, {"X-A", "2"}}, true},
        {200, {{"x-tab", "a\tb"}, {"x-high", "caf\xc3\xa9"}, {"x-empty", ""}}, true},
        {200, {{"!#$%&'*+-.^_`|~09azAZ", "v"}}, true},
        {1000, {}, false},
        {99, {}, false},
        {100, {}, false},
        {199, {}, false},
        {200, {{"", "v"}}, false},
        {200, {{"bad name", "v"}}, false},
        {200, {{"bad:name", "v"}}, false},
        {200, {{"x", "line\r\nbreak"}}, false},
        {200, {{"x", std::string("nul\0", 4)}}, false},
        {200, {{"x", "del\x7f"}}, false},
    };
    for (const auto& c : cases) {
        MockResponse answer;
        answer.status = c.status;
        answer.headers = c.headers;
        answer.body = "payload";
        const HttpAnswer sent = kv::mock::build_mock_response(answer);
        // A refused answer is replaced as a whole: its status, headers and "payload" body all give
        // way to the fallback, with nothing carried over.
        const HttpAnswer expected = c.sent ? HttpAnswer{c.status, c.headers, "payload"} : kv::mock::fallback_answer();
        EXPECT_EQ(sent, expected) << c.status << " " << (c.headers.empty() ? "" : c.headers[0].first);
    }
}

}  // namespace
