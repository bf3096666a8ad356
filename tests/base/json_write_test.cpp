// Writers: compact and two-space layout, string escapes, numbers, structured values, AppError.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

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

std::string text(const Value& v, JsonStyle style = JsonStyle::compact) {
    auto r = kv::base::to_json_text(v, style);
    return r ? *r : "error: " + r.error();
}

TEST(JsonWriteTest, StringEscapes) {
    std::string s = "\x01\t/\xc3\xa9\"\\\b\f\n\r\x1f\x7f";
    EXPECT_EQ(kv::base::to_json_text(s).value(), "\"\\u0001\\t/\xc3\xa9\\\"\\\\\\b\\f\\n\\r\\u001f\x7f\"");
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
    for (const Case& c : cases) EXPECT_EQ(text(c.v), c.expected);
}

TEST(JsonWriteTest, LayoutOfBothForms) {
    Value v(ValueMap{{Value("a"), Value(ValueList{Value(1), Value(ValueMap{})})},
                     {Value("b"), Value(ValueList{})},
                     {Value("c"), Value(ValueMap{{Value("d"), Value(nullptr)}})}});
    EXPECT_EQ(text(v), R"({"a":[1,{}],"b":[],"c":{"d":null}})");
    EXPECT_EQ(text(v, JsonStyle::pretty),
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
    EXPECT_EQ(text(Value(ValueList{}), JsonStyle::pretty), "[]");
    EXPECT_EQ(text(Value(ValueMap{}), JsonStyle::pretty), "{}");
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
    for (const Case& c : cases) EXPECT_EQ(text(single(c.key)), c.expected);
    EXPECT_EQ(kv::base::value_key_text(Value(nullptr)), "null");
    // Deep keys are written too.
    EXPECT_EQ(text(Value(ValueList{Value(1), single(Value(nullptr))})), R"([1,{"null":true}])");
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
