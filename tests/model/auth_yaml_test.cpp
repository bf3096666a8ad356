/*
 * Checks how the auth block of a request is written to YAML and read back. One helper sets a piece
 * of auth text under a fixed head and reads the whole as a request; the other writes a request and
 * cuts its auth block out. The tests compare exact output, round trips, and complete error
 * messages with their line and column, so those positions depend on the shape of the head.
 */
#include <gtest/gtest.h>

#include "model/request.hpp"

using namespace kv::model;

namespace {

const std::string auth_head = "name: r\nmethod: GET\nurl: u\n";

// The text follows the colon directly, so it must start with a space for a plain value or a
// newline for a mapping.
std::expected<Request, std::string> with_auth(std::string_view auth) {
    return request_from_yaml(auth_head + "auth:" + std::string(auth));
}

std::string written_auth(const Auth& auth) {
    Request r;
    r.name = "r";
    r.url = "u";
    r.auth = auth;
    const std::string text = *request_to_yaml(r);
    const auto begin = text.find("auth:");
    // Relies on `params:` being the next key written after the auth block, and on no auth value
    // containing that word with its colon.
    return text.substr(begin, text.find("params:") - begin);
}

}  // namespace

TEST(AuthYaml, WritesTypeFirstAndQuotesTexts) {
    EXPECT_EQ(written_auth(ApiKeyAuth{"X-Api-Key", "{{apiKey}}", ApiKeyLocation::header}),
              "auth:\n  type: apikey\n  key: X-Api-Key\n  value: '{{apiKey}}'\n  in: header\n");
    // Unquoted, 42 would read back as a number and true as a boolean, and both are refused where a
    // string is expected.
    EXPECT_EQ(written_auth(BasicAuth{"42", "true"}), "auth:\n  type: basic\n  username: '42'\n  password: 'true'\n");
    EXPECT_EQ(written_auth(BearerAuth{""}), "auth:\n  type: bearer\n  token: ''\n");
    // Texts that plain YAML would take for null, a number or a flow mapping must return as the
    // same strings.
    for (const Auth& a : {Auth{BasicAuth{"", "null"}}, Auth{BearerAuth{"{{t}}"}},
                          Auth{ApiKeyAuth{"~", "1.5", ApiKeyLocation::query}}}) {
        Request r;
        r.auth = a;
        EXPECT_EQ(request_from_yaml(*request_to_yaml(r))->auth, a);
    }
}

TEST(AuthYaml, ReadsVariantsWhereverTypeStands) {
    EXPECT_EQ(with_auth("\n  username: u\n  password: p\n  type: basic\n")->auth, Auth(BasicAuth{"u", "p"}));
    // A member that belongs to another type, here the token, is ignored.
    EXPECT_EQ(with_auth("\n  type: basic\n  username: u\n  password: p\n  token: t\n")->auth,
              Auth(BasicAuth{"u", "p"}));
    EXPECT_EQ(with_auth("\n  type: apikey\n  key: k\n  value: '5'\n  in: query\n")->auth,
              Auth(ApiKeyAuth{"k", "5", ApiKeyLocation::query}));
    // Nothing after the colon, or a plain null in these spellings, means no auth. The quoted
    // 'null' is a string and fails below.
    for (const char* none : {"\n", " ~\n", " null\n", " NULL\n"}) EXPECT_EQ(with_auth(none)->auth, std::nullopt) << none;
}

TEST(AuthYaml, Failures) {
    struct Case {
        const char* auth;
        const char* message;
    };
    const Case cases[] = {
        {" 'null'\n", "auth: invalid type: string \"null\", expected internally tagged enum Auth at line 4 column 7"},
        {" basic\n", "auth: invalid type: string \"basic\", expected internally tagged enum Auth at line 4 column 7"},
        {" !basic {token: x}\n", "auth: invalid type: enum, expected internally tagged enum Auth at line 4 column 7"},
        {"\n  type: Basic\n",
         "auth.type: unknown variant `Basic`, expected one of `basic`, `bearer`, `apikey` at line 5 column 9"},
        {"\n  type: api-key\n",
         "auth.type: unknown variant `api-key`, expected one of `basic`, `bearer`, `apikey` at line 5 column 9"},
        {"\n  username: u\n  password: p\n", "auth: missing field `type` at line 5 column 3"},
        {"\n  type: basic\n  type: basic\n", "auth: duplicate field `type` at line 6 column 3"},
        {"\n  type: basic\n  username: u\n", "auth: missing field `password` at line 5 column 3"},
        {"\n  type: basic\n", "auth: missing field `username` at line 5 column 3"},
        {"\n  type: apikey\n  key: k\n  value: v\n", "auth: missing field `in` at line 5 column 3"},
        {"\n  type: apikey\n  key: k\n  value: v\n  in: Header\n",
         "auth.in: unknown variant `Header`, expected `header` or `query` at line 8 column 7"},
        {"\n  type: apikey\n  key: k\n  value: v\n  in: 1\n",
         "auth.in: invalid type: integer `1`, expected string or map at line 8 column 7"},
        {"\n  type: basic\n  username: u\n  password: 12\n",
         "auth.password: invalid type: integer `12`, expected a string at line 7 column 13"},
        {"\n  type: bearer\n  token: true\n",
         "auth.token: invalid type: boolean `true`, expected a string at line 6 column 10"},
        {"\n  type: apikey\n  key:\n  value: v\n  in: header\n",
         "auth.key: invalid type: unit value, expected a string at line 6 column 7"},
        {"\n  type: bearer\n  token: t\n  token: u\n", "auth: duplicate field `token` at line 7 column 3"},
        {"\n  type: bearer\n  token: !secret t\n",
         "auth: untagged and internally tagged enums do not support enum input at line 6 column 10"},
        // The mapping is judged in text order: the first fault in the text wins.
        {"\n  type: basic\n  type: bearer\n  username: !t u\n", "auth: duplicate field `type` at line 6 column 3"},
        {"\n  username: !t u\n  type: basic\n  type: bearer\n",
         "auth: untagged and internally tagged enums do not support enum input at line 5 column 13"},
        {"\n  type: x\n  type: basic\n",
         "auth.type: unknown variant `x`, expected one of `basic`, `bearer`, `apikey` at line 5 column 9"},
        {"\n  type: x\n  password: !t p\n",
         "auth.type: unknown variant `x`, expected one of `basic`, `bearer`, `apikey` at line 5 column 9"},
    };
    for (const auto& c : cases) {
        auto r = with_auth(c.auth);
        // Must stop the test here, as error() may not be called on a result that holds a value.
        ASSERT_FALSE(r) << c.auth;
        EXPECT_EQ(r.error(), c.message) << c.auth;
    }
}
