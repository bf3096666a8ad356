/*
 * Feeds Postman environment exports, as text, to import_environment_text and checks the name, the
 * variables and the error that come back. The result holds either an Environment or an error, so
 * each test asserts which one it has before reading through it. Valid JSON of an unexpected shape
 * still imports, with a default name or with entries left out. Text that does not parse, or that
 * nests too deeply, gives an import_error.
 */
#include "import/environment_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kv::model::Environment;
using kv::model::VariableMap;
using kv::model::VariableValue;

// A key given twice keeps its last value, the same rule the import is expected to follow for
// repeated entries.
VariableMap plain(std::vector<std::pair<std::string, std::string>> pairs) {
    VariableMap map;
    for (auto& [k, v] : pairs) map.insert_or_assign(k, VariableValue(v));
    return map;
}

TEST(EnvironmentImport, NameFromTheExportOrTheDefault) {
    struct Case { const char* json; const char* name; };
    // The name is trimmed, a no-break space included. When it is then blank, missing or not a
    // string, the scope is used if it is the string "globals", and otherwise the default name.
    const Case cases[] = {
        {R"({"name":"Staging","values":[]})", "Staging"},
        {R"({"name":"  Staging \u00a0"})", "Staging"},
        {R"({"_postman_variable_scope":"globals"})", "globals"},
        {R"({"name":"   ","_postman_variable_scope":"globals"})", "globals"},
        {R"({"name":7,"_postman_variable_scope":"globals"})", "globals"},
        {R"({"_postman_variable_scope":"environment"})", "postman-environment"},
        {R"({"_postman_variable_scope":["globals"]})", "postman-environment"},
        {R"({})", "postman-environment"},
        {R"([{"name":"x"}])", "postman-environment"},
        {R"("text")", "postman-environment"},
    };
    for (const auto& c : cases) {
        auto env = kv::import::import_environment_text(c.json);
        ASSERT_TRUE(env) << c.json;
        EXPECT_EQ(env->name, c.name) << c.json;
    }
}

TEST(EnvironmentImport, VariablesTakeEnabledTextKeysAndValueTexts) {
    const char* json = R"({"name":"e","values":[
        {"key":"a","value":"1","enabled":true},
        {"key":"b","value":"2","enabled":false},
        {"key":"c","value":"3"},
        {"key":"d","value":"4","enabled":"false"},
        {"key":"e","value":"5","enabled":null},
        {"key":"num","value":3},
        {"key":"yes","value":true},
        {"key":"nul","value":null},
        {"key":"none"},
        {"key":"obj","value":{"b":[1,2],"a":"x"}},
        {"key":"pw","value":"hunter2","type":"secret"},
        {"key":"token","value":"first"},
        {"key":"token","value":"second"},
        {"key":5,"value":"numeric key"},
        {"value":"no key"},
        "not an entry",
        {"key":" spaced ","value":" kept "},
        {"key":"","value":"empty name"}
    ]})";
    auto env = kv::import::import_environment_text(json);
    ASSERT_TRUE(env);
    // Only a boolean false drops an entry, so "false" and null keep theirs. Values that are not
    // strings become JSON text with sorted keys, null or a missing value becomes empty, and keys
    // are not trimmed.
    EXPECT_EQ(env->variables, plain({{"a", "1"},
                                     {"c", "3"},
                                     {"d", "4"},
                                     {"e", "5"},
                                     {"num", "3"},
                                     {"yes", "true"},
                                     {"nul", ""},
                                     {"none", ""},
                                     {"obj", R"({"a":"x","b":[1,2]})"},
                                     {"pw", "hunter2"},
                                     {"token", "second"},
                                     {" spaced ", " kept "},
                                     {"", "empty name"}}));
}

TEST(EnvironmentImport, ValuesThatAreNotAListGiveNoVariables) {
    for (const char* json : {R"({"name":"e"})", R"({"name":"e","values":{"key":"a","value":"1"}})",
                             R"({"name":"e","values":null})"}) {
        auto env = kv::import::import_environment_text(json);
        ASSERT_TRUE(env) << json;
        EXPECT_EQ(*env, (Environment{"e", {}})) << json;
    }
}

TEST(EnvironmentImport, TextThatIsNotJsonIsRefused) {
    // The last text is two complete documents in a row, so content after the first value has to be
    // refused as well.
    for (const char* text : {"", "name: e\nvalues: []\n", "{\"name\":", "{} {}"}) {
        auto env = kv::import::import_environment_text(text);
        ASSERT_FALSE(env) << text;
        EXPECT_EQ(env.error().code, "import_error");
        EXPECT_EQ(env.error().message, "invalid Postman environment JSON");
        EXPECT_TRUE(env.error().detail && !env.error().detail->empty()) << text;
    }
}

TEST(EnvironmentImport, DeepNestingIsRefusedNotFollowed) {
    // The brackets balance, so the depth is the one thing wrong with this text; following it by
    // recursion could exhaust the stack.
    const std::string deep = R"({"name":"e","values":[{"key":"k","value":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}]}";
    auto env = kv::import::import_environment_text(deep);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().code, "import_error");
}

}  // namespace
