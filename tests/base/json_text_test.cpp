// The JSON grammar: parsed values, error messages with line and column, nesting limit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace {

using kv::base::parse_json_value;

// Checks the JSON parser below the typed readers, by its error text and by what it keeps of the
// input. One entry point yields an nlohmann value, in which repeated keys collapse and members are
// sorted; the other yields a document that keeps members as written, with their positions. The
// helper reduces a parse to one string, "<parsed>" on success, so that the tables can state the
// expected message directly.
std::string parse_error(std::string_view text) {
    auto r = parse_json_value(text);
    return r ? std::string("<parsed>") : r.error();
}

TEST(JsonTextTest, GrammarErrorsCarryLineAndColumn) {
    struct Case {
        std::string text;
        const char* expected;
    };
    // Lines and columns count from 1, and a newline starts the column again. An unexpected
    // character is reported at its own place, after any blanks: in [1 2] that is the 2, column 4.
    // At the end of input the column is that of the last character read, so empty text gives
    // column 0.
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
        {"\"\\ud83d\\uzzzz\"", "invalid escape at line 1 column 10"},
        {"\"\\ud83d\\", "EOF while parsing a string at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error(c.text), c.expected);
    }
}

// Every escape JSON has reads, a surrogate's half included: a pair of escapes is the character
// they make, a half without its partner becomes U+FFFD (it has no UTF-8 form), and the escape
// after a lone leading half is read on its own.
TEST(JsonTextTest, EveryEscapeReadsAndALoneSurrogateBecomesTheReplacementCharacter) {
    struct Case {
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
        {R"("\u0041\u00e9\u20AC\uFFFF")", "A\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"},
        {R"("\ud83d\ude00 \uD800\uDC00 \udbff\udfff")", "\xf0\x9f\x98\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {R"("\ud83d")", "\xef\xbf\xbd"},
        {R"("\ude00")", "\xef\xbf\xbd"},
        {R"("x\ud83dy")", "x\xef\xbf\xbdy"},
        {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
        {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud83d\n")", "\xef\xbf\xbd\n"},
        {R"("\ud83d\\ude00")", "\xef\xbf\xbd\\ude00"},
        {R"("\ud83d😀")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json_value(c.text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->get<std::string>(), c.value);
        // Uses the same string as key and as value, so that keys are shown to decode exactly as
        // values do.
        auto doc = kv::base::parse_json_document(std::string("{") + c.text + ": " + c.text + "}");
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->root.members.size(), 1u);
        EXPECT_EQ(doc->root.members[0].key, c.value);
        EXPECT_EQ(doc->root.members[0].value.text, c.value);
    }
}

TEST(JsonTextTest, NestingIsLimitedTo128) {
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "<parsed>");
    // The error stands at the 129th bracket, the one that goes too deep, so the parser stops
    // before reading any further.
    EXPECT_EQ(parse_error(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded at line 1 column 129");
    // The second brace is refused because a key must come there, long before the depth could
    // matter.
    EXPECT_EQ(parse_error(std::string(200, '{')), "key must be a string at line 1 column 2");
}

TEST(JsonTextTest, ValuesKeepNumberKindsAndLastOfRepeatedKeys) {
    // The number for d is 2^64, one more than the largest unsigned 64-bit value, so it is kept as
    // a floating point number. The members come out sorted, and b has its last value.
    auto v = parse_json_value(R"({"b": 1, "a": -1, "c": 1.0, "d": 18446744073709551616, "b": "last", "s": "\u00e9\ud83d\ude00/"})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->dump(), R"({"a":-1,"b":"last","c":1.0,"d":1.8446744073709552e+19,"s":"é😀/"})");
    EXPECT_TRUE((*v)["a"].is_number_integer());
    // This is the narrower check: in nlohmann, is_number_integer is true for signed and unsigned
    // integers alike.
    EXPECT_TRUE(parse_json_value("0")->is_number_unsigned());
    EXPECT_TRUE(parse_json_value("-9223372036854775808")->is_number_integer());
    // One below the smallest signed 64-bit value, so it falls back to floating point instead of
    // wrapping or failing.
    EXPECT_TRUE(parse_json_value("-9223372036854775809")->is_number_float());
}

TEST(JsonTextTest, DocumentKeepsTextOrderAndRepeatedKeys) {
    auto doc = kv::base::parse_json_document("{\"b\": 1,\n\"a\": 2, \"b\": 3} x");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->root.members.size(), 3u);
    EXPECT_EQ(doc->root.members[1].key, "a");
    EXPECT_EQ(doc->root.members[2].value.unsigned_integer, 3u);
    // The position is that of the closing quote: on the second line "a" takes columns 1 to 3.
    EXPECT_EQ(doc->root.members[1].key_end, (kv::base::TextPos{2, 3}));
    // Text after the root value doesn't fail this parse; the place of the x is recorded.
    // parse_json_value treats such text as an error.
    EXPECT_EQ(doc->trailing, (kv::base::TextPos{2, 17}));
}

}  // namespace
