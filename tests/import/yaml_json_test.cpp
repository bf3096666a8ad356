// json_from_yaml builds its ordered JSON value from the parser's stream of nodes; the document's
// node tree (json_from_yaml_tree) gives the value it must give. Both roads are run on each
// document and must answer the same.

#include "import/yaml_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/random_yaml.hpp"

namespace {

using nlohmann::ordered_json;

// Builds one mapping under "m" with the members k0 to k(count - 1), each indented by two spaces. A
// caller can append a line with the same indent to add to that mapping: with 40 members, "  k3:
// again" repeats a key that is already there.
std::string yaml_json_many_members(int count) {
    std::string text = "m:\n";
    for (int i = 0; i < count; ++i) text += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(YamlJson, StreamGivesWhatTheNodeTreeGives) {
    struct Case {
        std::string name;
        std::string text;
        std::string json;  // what both give (dumped), empty where only the two are compared
    };
    // A plain 0x1F is read as the number 31, while 0123 stays text. As keys, 1 and '1' are one
    // member, so the later "d" replaces "a", but 0x1 keeps its spelling and stays apart.
    const std::vector<Case> cases = {
        {"scalar kinds", "n: ~\nb: true\nu: 42\ni: -7\nh: 0x1F\nf: 1.5\nq: '42'\nz: 0123\nt: !!str 5\nc: !!int '7'\n",
         R"({"n":null,"b":true,"u":42,"i":-7,"h":31,"f":1.5,"q":"42","z":"0123","t":"5","c":7})"},
        {"tags are looked through", "a: !GET\nb: !custom {x: 1}\nc: !seq [1]\n", R"({"a":null,"b":{"x":1},"c":[1]})"},
        {"a repeated key keeps its first place and its last value", "a: 1\nb: 2\na: 3\n", R"({"a":3,"b":2})"},
        {"a repeated key among many", yaml_json_many_members(40) + "  k3: again\n", ""},
        {"keys are their text", "1: a\n0x1: b\ntrue: c\n'1': d\n", R"({"1":"d","0x1":"b","true":"c"})"},
        {"collection keys are their YAML text", "? [a, b]\n: 1\n? {x: 1}\n: 2\n", R"({"- a\n- b":1,"x: 1":2})"},
        {"a collection key that is no value", "? {x: 1, x: 2}\n: 1\n", R"({"":1})"},
        {"anchors and aliases", "a: &x {k: [1, 2]}\nb: *x\nc: [*x, *x]\n", ""},
        {"nested aliases", "a: &a [1, 2]\nb: &b [*a, *a]\nc: {x: *b, y: *a}\n", ""},
        {"an anchor defined again", "a: &x 1\nb: *x\nc: &x [2]\nd: *x\ne: &x [*x, 3]\nf: *x\n", ""},
        {"an anchored key", "&k 12: a\nb: *k\n*k : c\n", R"({"12":"c","b":12})"},
        {"an alias of a collection as a key", "a: &c [1]\n? *c\n: 2\n", ""},
        {"an alias inside a collection key", "a: &s x\n? [*s, y]\n: 2\n", ""},
        {"an anchor inside a collection key", "? [&s x, *s]\n: 1\nb: *s\n", ""},
        {"an anchored collection key", "? &k [a]\n: 1\nb: *k\n? *k\n: 2\n", R"({"- a":2,"b":["a"]})"},
        {"a merge key is a key", "base: &b {x: 1}\nd:\n  <<: *b\n  y: 2\n", R"({"base":{"x":1},"d":{"<<":{"x":1},"y":2}})"},
        {"an empty input", "", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tree = kv::import::json_from_yaml_tree(c.text);
        const auto stream = kv::import::json_from_yaml(c.text);
        // Both results must hold a value before they are dereferenced below. A failed ASSERT
        // leaves the whole test, so the cases after it do not run.
        ASSERT_TRUE(tree) << tree.error();
        ASSERT_TRUE(stream) << stream.error();
        // The dumped texts are compared because they also show member order and number kind: 1 and
        // 1.0 compare equal as JSON values but dump differently.
        EXPECT_EQ(tree->dump(), stream->dump());
        if (!c.json.empty()) {
            EXPECT_EQ(stream->dump(), c.json);
        }
    }
    // The last text closes all of its 129 brackets, so it is refused for its depth and not for an
    // unclosed sequence.
    const std::string failures[] = {"a: [1, 2\nb: 3\n", "a: *nope\n", "a: 1\n---\nb: 2\n", std::string(129, '[') + std::string(129, ']')};
    for (const std::string& text : failures) {
        SCOPED_TRACE(text);
        const auto tree = kv::import::json_from_yaml_tree(text);
        const auto stream = kv::import::json_from_yaml(text);
        ASSERT_FALSE(tree);
        ASSERT_FALSE(stream);
        EXPECT_EQ(tree.error(), stream.error());
    }
}

TEST(YamlJson, RandomDocumentsGiveWhatTheNodeTreeGives) {
    kv::test::RandomYamlDocument generator(1717);
    int read = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string text = generator.make();
        SCOPED_TRACE(text);
        const auto tree = kv::import::json_from_yaml_tree(text);
        const auto stream = kv::import::json_from_yaml(text);
        // The message is built only when one side read the text and the other did not, so it takes
        // the error from the side that failed.
        ASSERT_EQ(tree.has_value(), stream.has_value()) << (tree ? stream.error() : tree.error());
        if (tree) {
            ASSERT_EQ(tree->dump(), stream->dump());
            ++read;
        } else {
            ASSERT_EQ(tree.error(), stream.error());
        }
    }
    // Documents that both sides refuse pass by their errors alone. At least 151 of the 600 must be
    // read, or the loop would hardly compare any values.
    EXPECT_GT(read, 150);
}
