// Reading bridge lines and invoke arguments: the id as it was written, and nesting of any depth
// without exhausting the stack.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "shell/headless_shell.hpp"
#include "support/program.hpp"

using kv::shell::read_bridge_text;
using kv::test::Sandbox;
using json = nlohmann::json;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A request_save line whose request holds a body of `depth` nested arrays.
std::string save_line(const std::string& id, const std::string& root, std::size_t depth) {
    return "{\"id\":" + id + ",\"cmd\":\"request_save\",\"args\":{\"root\":" + json(root).dump() +
           ",\"requestPath\":\"deep.yaml\",\"request\":{\"name\":\"Deep\",\"method\":\"GET\",\"url\":\"http://x\",\"body\":" +
           nested_arrays(depth) + "}}}\n";
}

const std::string too_deep = "invalid args `request` for command `request_save`: recursion limit exceeded";

}  // namespace

TEST(BridgeText, TheIdKeepsTheTextItWasWrittenIn) {
    for (const char* id : {"0", "-0", "7", "-12", "18446744073709551615", "18446744073709551616",
                           "-9223372036854775809", "1.0", "1e2", "-1.5E-3", "100000000000000000000000000000"}) {
        auto read = read_bridge_text(std::string("{\"id\": ") + id + ", \"cmd\": \"x\"}");
        ASSERT_TRUE(read) << id;
        EXPECT_EQ(read->id_text, id);
    }
    struct Case {
        const char* line;
        std::optional<std::string> id_text;
    };
    const Case cases[] = {
        {R"({"id":1,"id":2})", "2"},                   // the last of repeated members, as the value keeps
        {R"({"id":1,"id":"a"})", std::nullopt},
        {R"({"id":[1],"x":2})", std::nullopt},
        {R"({"args":{"id":5},"id":3,"x":{"id":4}})", "3"},
        {R"([{"id":1}])", std::nullopt},
        {R"(5)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = read_bridge_text(c.line);
        ASSERT_TRUE(read) << c.line;
        EXPECT_EQ(read->id_text, c.id_text) << c.line;
        EXPECT_EQ(read->value, json::parse(c.line)) << c.line;
    }
    for (const char* bad : {"", "{", "{\"id\":1}x", "[1,]", "{\"id\":1e400}", "\"\xC3(\""}) {
        EXPECT_FALSE(read_bridge_text(bad)) << bad;
    }
}

TEST(BridgeText, DeepNestingIsCutBelowWhatAnArgumentMayHold) {
    // An argument of 128 levels (as deep as a JSON text may nest) is kept whole; any deeper one
    // stays deeper than that, however deep it was written.
    const std::string at_limit = "{\"args\":{\"a\":" + nested_arrays(kv::base::json_max_depth) + "}}";
    auto kept = read_bridge_text(at_limit);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, json::parse(at_limit));
    EXPECT_FALSE(kv::base::json_nesting_exceeds(kept->value["args"]["a"]));
    for (std::size_t depth : {129, 130, 131, 20000, 1000000}) {
        auto cut = read_bridge_text("{\"id\":1,\"args\":{\"a\":" + nested_arrays(depth) + ",\"b\":2}}");
        ASSERT_TRUE(cut) << depth;
        EXPECT_TRUE(kv::base::json_nesting_exceeds(cut->value["args"]["a"])) << depth;
        EXPECT_EQ(cut->value["args"]["b"], 2) << depth;
        EXPECT_EQ(cut->id_text, "1");
    }
    EXPECT_FALSE(read_bridge_text("{\"a\":" + nested_arrays(50000) + "]}"));
}

TEST(Bridge, ArgumentsNestedTooDeepAreAnArgumentErrorWithTheIdAsSent) {
    Sandbox box;
    const auto root = box.home() / "c";
    kv::test::write_file(root / "collection.yaml", "name: c\n");
    // The request argument nests 128 levels with a body of 127: it is read, written and read back.
    const std::string input = save_line("18446744073709551616", root.string(), 20000) +
                              save_line("1e2", root.string(), 128) + save_line("3", root.string(), 127);
    auto result = box.bridge(input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, json> by_id;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // The id is the text between "{\"id\":" and the next comma, as the request wrote it.
        ASSERT_TRUE(line.starts_with("{\"id\":")) << line;
        const std::string id = line.substr(6, line.find(',') - 6);
        by_id[id] = json::parse(line);
    }
    ASSERT_EQ(by_id.size(), 3u) << result.out;
    EXPECT_EQ(by_id["18446744073709551616"].at("err"), too_deep);
    EXPECT_EQ(by_id["1e2"].at("err"), too_deep);
    const json& saved = by_id["3"].at("ok");
    ASSERT_EQ(saved.at("requests").size(), 1u) << saved;
    EXPECT_EQ(saved.at("requests")[0].at("request").at("body"), json::parse(nested_arrays(127)));
    auto reopened = box.invoke("collection_open", json{{"root", root.string()}}.dump());
    EXPECT_EQ(reopened.exit_code, 0) << reopened.out;
}

TEST(CommandLine, InvokeArgumentsNestedTooDeepAreAnArgumentError) {
    Sandbox box;
    const auto root = box.home() / "c";
    kv::test::write_file(root / "collection.yaml", "name: c\n");
    const std::string args = "{\"root\":" + json(root.string()).dump() +
                             ",\"requestPath\":\"deep.yaml\",\"request\":{\"name\":\"Deep\",\"body\":" +
                             nested_arrays(60000) + "}}";
    auto result = box.invoke("request_save", args);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, json(too_deep).dump() + "\n");
    EXPECT_FALSE(std::filesystem::exists(root / "deep.yaml"));
}
