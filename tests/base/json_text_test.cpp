// The JSON grammar: parsed values, error messages with line and column, nesting limit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace {

using kv::base::parse_json_value;

std::string parse_error(std::string_view text) {
    auto r = parse_json_value(text);
    return r ? std::string("<parsed>") : r.error();
}

TEST(JsonTextTest, GrammarErrorsCarryLineAndColumn) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"[\n  tru ]", "expected ident at line 2 column 6"},
        {"{\"a\": }", "expected value at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.expected);
    }
}

TEST(JsonTextTest, NestingIsLimitedTo128) {
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "<parsed>");
    EXPECT_EQ(parse_error(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(parse_error(std::string(200, '{')), "key must be a string at line 1 column 2");
}

TEST(JsonTextTest, ValuesKeepNumberKindsAndLastOfRepeatedKeys) {
    auto v = parse_json_value(R"({"b": 1, "a": -1, "c": 1.0, "d": 18446744073709551616, "b": "last", "s": "\u00e9\ud83d\ude00/"})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->dump(), R"({"a":-1,"b":"last","c":1.0,"d":1.8446744073709552e+19,"s":"é😀/"})");
    EXPECT_TRUE((*v)["a"].is_number_integer());
    EXPECT_TRUE(parse_json_value("0")->is_number_unsigned());
    EXPECT_TRUE(parse_json_value("-9223372036854775808")->is_number_integer());
    EXPECT_TRUE(parse_json_value("-9223372036854775809")->is_number_float());
}

TEST(JsonTextTest, DocumentKeepsTextOrderAndRepeatedKeys) {
    auto doc = kv::base::parse_json_document("{\"b\": 1,\n\"a\": 2, \"b\": 3} x");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->root.members.size(), 3u);
    EXPECT_EQ(doc->root.members[1].key, "a");
    EXPECT_EQ(doc->root.members[2].value.unsigned_integer, 3u);
    EXPECT_EQ(doc->root.members[1].key_end, (kv::base::TextPos{2, 3}));
    EXPECT_EQ(doc->trailing, (kv::base::TextPos{2, 17}));
}

}  // namespace
