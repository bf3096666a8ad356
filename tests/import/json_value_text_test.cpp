/*
 * Checks the text form of a JSON value: a string gives its content without quotes, null or a null
 * pointer gives empty text, and other values give compact JSON, alike for the sorted and the
 * ordered document type.
 */
#include "import/json_value_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonValueText, EachKindOfValue) {
    struct Case { const char* json; const char* text; };
    const Case cases[] = {
        {"null", ""},          {"\"a b\"", "a b"},      {"\"\"", ""},
        {"true", "true"},      {"8080", "8080"},        {"-3", "-3"},
        {"1.5", "1.5"},        {"1.0", "1.0"},          {"[1,2]", "[1,2]"},
        {"{\"a\":1}", "{\"a\":1}"}, {"\"{{x}}\"", "{{x}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::import::json_value_text(nlohmann::json::parse(c.json)), c.text) << c.json;
        EXPECT_EQ(kv::import::json_value_text(nlohmann::ordered_json::parse(c.json)), c.text) << c.json;
    }
    // A bare nullptr wouldn't say which of the two document types is meant, so each cast names
    // one.
    EXPECT_EQ(kv::import::json_value_text(static_cast<const nlohmann::ordered_json*>(nullptr)), "");
    EXPECT_EQ(kv::import::json_value_text(static_cast<const nlohmann::json*>(nullptr)), "");
}

// The documents of the foreign importers are ordered: an object's text keeps the document's order.
TEST(JsonValueText, AnOrderedObjectKeepsItsMembersInOrder) {
    const char* text = R"({"zeta":1,"alpha":{"b":2,"a":1}})";
    // The plain json type sorts its keys and would put alpha first, so this is checked with
    // ordered_json alone.
    EXPECT_EQ(kv::import::json_value_text(nlohmann::ordered_json::parse(text)), text);
}

}  // namespace
