// Writers: compact and two-space layout, string escapes, numbers, structured values, AppError.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_error_json.hpp"
#include "base/json_write.hpp"
#include "base/yaml_value.hpp"

namespace {

using kv::base::JsonStyle;
using kv::base::JsonWriter;
using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;

std::string json_write_text(const Value& v, JsonStyle style = JsonStyle::compact) {
    auto r = kv::base::to_json_text(v, style);
    return r ? *r : "error: " + r.error();
}

TEST(JsonWriteTest, StringEscapes) {
    std::string s = "\x01\t/\xc3\xa9\"\\\b\f\n\r\x1f\x7f";
    EXPECT_EQ(kv::base::to_json_text(s).value(), "\"\\u0001\\t/\xc3\xa9\\\"\\\\\\b\\f\\n\\r\\u001f\x7f\"");
}

// The escapes one byte at a time, as plainly as they can be written.
std::string plain_json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string appended(std::string out, std::string_view s) {
    kv::base::append_json_string(out, s);
    return out;
}

TEST(JsonWriteTest, EveryByteAtEveryPlaceOfAWordEscapesAsOneByteAtATime) {
    // Each of the 256 byte values alone at each place of two eight-byte words and a tail, and of
    // two sixteen-byte blocks and a tail, in clean text, next to other bytes to escape, and
    // doubled; bytes from 0x80 up (also those that are not UTF-8) stay as they are.
    const std::string_view texts[] = {
        "abcdefghijklmnopqrs",
        "a\"b\\c\nd\x01" "efghijklmno",
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO",
        "a\"b\\c\nd\x01" "efghijklmnopqrs\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\x1f" "ab",
    };
    for (int c = 0; c < 256; ++c) {
        for (const std::string_view around : texts) {
            for (std::size_t at = 0; at < around.size(); ++at) {
                std::string s(around);
                s[at] = static_cast<char>(c);
                EXPECT_EQ(appended("", s), plain_json_string(s)) << "byte " << c << " at " << at;
                if (at + 1 < s.size()) s[at + 1] = static_cast<char>(c);
                EXPECT_EQ(appended("", s), plain_json_string(s)) << "byte " << c << " twice at " << at;
            }
        }
    }
}

TEST(JsonWriteTest, RandomTextsEscapeAsOneByteAtATime) {
    // Texts of every length up to a few blocks, from every byte class, at every alignment, after
    // text already written; then a long text in which escapes are dense, sparse and absent.
    std::mt19937 random(2718);
    const std::string specials = std::string("\"\\\b\t\n\f\r\x01\x1f\x7f\x80\xff", 12) + '\0';
    std::string pool(4096 + 64, '\0');
    for (int round = 0; round < 3000; ++round) {
        const int density = static_cast<int>(random() % 4);
        for (char& ch : pool) {
            const auto pick = random() % 16;
            if (density == 0 || pick >= static_cast<unsigned>(density * 4)) ch = static_cast<char>('a' + random() % 26);
            else if (pick % 2 == 0) ch = specials[random() % specials.size()];
            else ch = static_cast<char>(random() % 256);
        }
        const std::size_t offset = random() % 8;
        const std::size_t length = round < 2990 ? random() % 80 : 4096;
        const std::string_view s(pool.data() + offset, length);
        const std::string before = round % 2 == 0 ? std::string() : std::string("[1,");
        EXPECT_EQ(appended(before, s), before + plain_json_string(s)) << "round " << round;
    }
}

TEST(JsonWriteTest, LargeDocumentsKeepEveryByteAsTheirBuffersGrow) {
    // Many small values past the sizes at which the output moves to larger buffers, then a long
    // text that needs more room at once, with escapes on both sides of each move.
    ValueList items;
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 60'000; ++i) {
        std::string s = "item " + std::to_string(i) + (i % 7 == 0 ? " \"quoted\"\n" : " plain text of some length");
        expected.push_back(s);
        items.emplace_back(std::move(s));
    }
    std::string long_text(12u << 20, 'x');
    for (std::size_t at = 0; at < long_text.size(); at += 4099) long_text[at] = '\t';
    expected.push_back(long_text);
    items.emplace_back(std::move(long_text));
    expected.push_back(1);
    items.emplace_back(1);
    EXPECT_EQ(json_write_text(Value(std::move(items))), expected.dump());
}

TEST(JsonWriteTest, Numbers) {
    struct Case {
        Value v;
        const char* expected;
    };
    const Case cases[] = {
        {Value(1.0), "1.0"},
        {Value(1.5), "1.5"},
        {Value(-0.25), "-0.25"},
        {Value(0.1), "0.1"},
        {Value(1e300), "1e+300"},
        {Value(std::nan("")), "null"},
        {Value(-INFINITY), "null"},
        {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {Value(std::int64_t{-5}), "-5"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_write_text(c.v), c.expected);
}

TEST(JsonWriteTest, LayoutOfBothForms) {
    Value v(ValueMap{{Value("a"), Value(ValueList{Value(1), Value(ValueMap{})})},
                     {Value("b"), Value(ValueList{})},
                     {Value("c"), Value(ValueMap{{Value("d"), Value(nullptr)}})}});
    EXPECT_EQ(json_write_text(v), R"({"a":[1,{}],"b":[],"c":{"d":null}})");
    EXPECT_EQ(json_write_text(v, JsonStyle::pretty),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"b\": [],\n"
              "  \"c\": {\n"
              "    \"d\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(json_write_text(Value(ValueList{}), JsonStyle::pretty), "[]");
    EXPECT_EQ(json_write_text(Value(ValueMap{}), JsonStyle::pretty), "{}");
}

TEST(JsonWriteTest, StructuredValueKeys) {
    auto single = [](Value key) { return Value(ValueMap{{std::move(key), Value(true)}}); };
    auto tagged = [](std::string tag, Value v) {
        return Value(kv::base::Tagged{std::move(tag), std::make_shared<const Value>(std::move(v))});
    };
    struct Case {
        Value key;
        const char* expected;
    };
    // Scalars as their text; every other key as its YAML text, so no body makes the write fail.
    const Case cases[] = {
        {Value("k"), R"({"k":true})"},
        {Value(std::uint64_t{7}), R"({"7":true})"},
        {Value(std::int64_t{-7}), R"({"-7":true})"},
        {Value(false), R"({"false":true})"},
        {Value(2.0), R"({"2.0":true})"},
        {Value(nullptr), R"({"null":true})"},
        {Value(INFINITY), R"({".inf":true})"},
        {Value(-INFINITY), R"({"-.inf":true})"},
        {Value(std::nan("")), R"({".nan":true})"},
        {Value(ValueList{}), R"({"[]":true})"},
        {Value(ValueMap{}), R"({"{}":true})"},
        {Value(ValueList{Value(1), Value("a b")}), R"({"- 1\n- a b":true})"},
        {Value(ValueMap{{Value("a"), Value(1)}}), R"({"a: 1":true})"},
        {tagged("t", Value("x")), R"({"!t x":true})"},
        // A key whose YAML text cannot be written falls back to the empty text.
        {Value(ValueList{Value("\xff")}), R"({"":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_write_text(single(c.key)), c.expected);
    EXPECT_EQ(kv::base::value_key_text(Value(nullptr)), "null");
    // Deep keys are written too.
    EXPECT_EQ(json_write_text(Value(ValueList{Value(1), single(Value(nullptr))})), R"([1,{"null":true}])");
}

TEST(JsonWriteTest, AppErrorForms) {
    kv::base::AppError plain{"io_error", "cannot access x", std::nullopt};
    kv::base::AppError detailed{"settings_error", "invalid app settings", ""};
    EXPECT_EQ(kv::base::app_error_to_value(plain).dump(), R"({"code":"io_error","detail":null,"message":"cannot access x"})");
    EXPECT_EQ(kv::base::app_error_to_value(detailed).dump(),
              R"({"code":"settings_error","detail":"","message":"invalid app settings"})");
    JsonWriter w;
    kv::base::app_error_write_json(w, plain);
    EXPECT_EQ(std::move(w).finish().value(), R"({"code":"io_error","message":"cannot access x","detail":null})");
}

TEST(JsonWriteTest, GenericParsedValue) {
    auto v = nlohmann::json::parse(R"({"b":[1,-1,2.5,"x"],"a":{}})");
    EXPECT_EQ(kv::base::to_json_text(v).value(), R"({"a":{},"b":[1,-1,2.5,"x"]})");
}

}  // namespace

namespace {

// A value of `depth` lists, each holding the next, built and taken apart without recursion
// deeper than the value itself.
Value nested_value(std::size_t depth) {
    Value v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = Value(ValueList{std::move(v)});
    return v;
}

}  // namespace

// The writers recurse over a value; one nested beyond what any reader builds is refused instead.
TEST(JsonWriteTest, ValuesNestedBeyondTheBackstopFailTheWrite) {
    const std::size_t limit = kv::base::value_max_nesting;
    for (const std::size_t depth : {limit, limit + 1, limit + 50}) {
        const Value v = nested_value(depth);
        JsonWriter w(JsonStyle::compact);
        kv::base::write_json(w, v);
        auto json_text = std::move(w).finish();
        auto yaml_text = kv::base::value_to_yaml(v);
        if (depth <= limit) {
            EXPECT_TRUE(json_text) << depth;
            EXPECT_TRUE(yaml_text) << depth;
        } else {
            EXPECT_EQ(json_text.error(), "recursion limit exceeded") << depth;
            EXPECT_EQ(yaml_text.error(), "recursion limit exceeded") << depth;
        }
    }
}
