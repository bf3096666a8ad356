// value_from_yaml builds its value from the parser's stream of nodes; the node tree of the whole
// document read by yaml_read gives the value it must give. Both roads are run on each document
// and must answer the same: the same value, or the same message.

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/yaml_node.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"
#include "support/random_yaml.hpp"

using namespace kv::base;

namespace {

// The reference side of the comparison. The callback fills the Value in place and a failure comes
// back as a plain string, the same shape value_from_yaml returns, so both value and message can be
// compared directly.
std::expected<Value, std::string> value_through_node_tree(std::string_view text) {
    return read_yaml_document<Value>(text, [](const YamlIn& in, Value& out) { return yaml_read(in, out); });
}

// Depth 3 with square brackets gives "[[[]]]" and a newline. The opening bracket of level n stands
// in column n, which is why 129 levels fail at column 129. The depth must not be negative: the
// cast would turn it into a huge length.
std::string stream_case_nested(char open, char close, int depth) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close) + "\n";
}

std::string stream_case_many_keys(int count, std::string_view repeated) {
    std::string text = "top:\n  m:\n";
    for (int i = 0; i < count; ++i) text += fmt::format("    k{}: {}\n", i, i);
    if (!repeated.empty()) text += fmt::format("    {}: again\n", repeated);
    return text;
}

// Line a holds nine strings and each later line nine aliases of the line before. Written out in
// full, i alone would be nine to the ninth strings, 387,420,489, from nine short lines.
std::string stream_case_laughs() {
    std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        text += fmt::format("{}: &{} [", c, c);
        // c - 1 is an int, which fmt would print as a number. Without the cast the line for b
        // would hold *97 instead of *a.
        for (int i = 0; i < 9; ++i) text += fmt::format("{}*{}", i ? "," : "", static_cast<char>(c - 1));
        text += "]\n";
    }
    return text;
}

}  // namespace

TEST(YamlStream, GivesWhatTheNodeTreeGives) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // the message both give, empty when the document reads
    };
    const std::vector<Case> cases = {
        {"every scalar kind",
         "n: ~\nn2: null\nn3:\nb: true\nb2: False\nu: 42\ni: -7\nh: 0x1F\no: 0o17\nf: 1.5e3\nf2: .5\ninf: -.inf\n"
         "big: 18446744073709551616\nz: 0123\nq: '42'\nd: \"true\"\nlit: |\n  two\n  lines\nfold: >\n  one\n  line\n"
         "plain: a b c\nempty: ''\n",
         ""},
        {"tags", "a: !GET\nb: !!str 5\nc: !!int '7'\nd: !custom {x: 1}\ne: !<tag:example.com,2000:x> y\nf: ! 5\n"
                 "g: !!null ''\nh: !seq [1, !!float '2']\n",
         ""},
        {"anchors and aliases", "a: &x {k: [1, 2], t: !tag v}\nb: *x\nc: [*x, *x]\n", ""},
        {"nested aliases", "a: &a [1, 2]\nb: &b [*a, *a]\nc: &c {x: *b, y: *a}\nd: [*c, *b]\n", ""},
        {"an anchor defined again", "a: &x 1\nb: *x\nc: &x [2]\nd: *x\ne: &x [*x, 3]\nf: *x\n", ""},
        {"aliases as keys", "a: &k name\n*k : 2\n? &m [p, q]\n: 3\nlater: {*k : 4}\n", ""},
        {"an aliased key that repeats a key", "a: &k x\nx: 1\n*k : 2\n", "duplicate entry with key \"x\" at line 1 column 4"},
        {"a merge key is a key", "base: &b {x: 1}\nd:\n  <<: *b\n  y: 2\n", ""},
        {"complex keys", "? [a, b]\n: 1\n? {x: 1}\n: 2\n? !t [c]\n: 3\n", ""},
        {"a repeated key", "a: 1\nb: 2\na: 3\n", "duplicate entry with key \"a\" at line 3 column 1"},
        {"a repeated key in a list", "list:\n- ok: 1\n- x: 1\n  x: 2\n",
         "list[1]: duplicate entry with key \"x\" at line 4 column 3"},
        {"a repeated key among many", stream_case_many_keys(40, "k7"),
         "top.m: duplicate entry with key \"k7\" at line 43 column 5"},
        {"many keys", stream_case_many_keys(40, ""), ""},
        {"a repeated number key", "1: a\n0x1: b\n", "duplicate entry with key 0x1 at line 2 column 1"},
        {"a repeated number key among many", stream_case_many_keys(20, "") + "    1: x\n    +1: y\n",
         "top.m: duplicate entry with key +1 at line 24 column 5"},
        {"a text key and a number key", "'1': a\n1: b\n", ""},
        {"a repeated complex key", "? [a]\n: 1\n? [a]\n: 2\n", "duplicate entry with key sequence at line 3 column 3"},
        {"a repeat inside a complex key", "m:\n  ? {x: 1, x: 2}\n  : v\n",
         "m: duplicate entry with key \"x\" at line 2 column 12"},
        {"paths through odd keys", "1:\n  'a.b':\n    - ? [k]\n      : {z: 1, z: 2}\n",
         "1.a.b[0].?: duplicate entry with key \"z\" at line 4 column 16"},
        {"a repeat before a syntax error", "a: 1\na: 2\nb: [\n", ""},
        {"a malformed document", "a: [1, 2\nb: 3\n", ""},
        {"a bad indentation", "a:\n  - 1\n - 2\n", ""},
        {"an unknown anchor", "a: *nope\n", "unknown anchor at line 1 column 4"},
        {"an anchor seen from inside itself", "a: &x [*x]\n", "unknown anchor at line 1 column 8"},
        {"two documents", "a: 1\n---\nb: 2\n", ""},
        {"an empty input", "", ""},
        {"only a comment", "# nothing\n", ""},
        {"an empty document", "---\n", ""},
        {"a byte order mark", "\xEF\xBB\xBF" "a: 1\n", ""},
        {"128 nested lists", stream_case_nested('[', ']', 128), ""},
        {"129 nested lists", stream_case_nested('[', ']', 129), "recursion limit exceeded at line 1 column 129"},
        {"129 nested mappings", "a: " + stream_case_nested('{', '}', 129), ""},
        {"nesting through an alias", "a: &d " + stream_case_nested('[', ']', 127) + "b: [[*d]]\n",
         "recursion limit exceeded at line 2 column 6"},
        {"a billion laughs", stream_case_laughs(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tree = value_through_node_tree(c.text);
        const auto stream = value_from_yaml(c.text);
        // Stops here on a disagreement, since the code below opens both results on the strength of
        // `tree` alone. When the two disagree exactly one holds an error, and the conditional
        // picks that one to print.
        ASSERT_EQ(tree.has_value(), stream.has_value()) << (tree ? stream.error() : tree.error());
        if (tree) {
            EXPECT_EQ(*tree, *stream);
            EXPECT_TRUE(c.error.empty()) << "reads, but a failure was expected";
        } else {
            EXPECT_EQ(tree.error(), stream.error());
            // A refused document with no expected message is still held to equal messages from
            // both roads; its exact wording is left open, as for the syntax errors.
            if (!c.error.empty()) {
                EXPECT_EQ(stream.error(), c.error);
            }
        }
    }
    // A value that compares unequal to itself, checked by hand.
    auto nan = value_from_yaml("a: .nan\n");
    ASSERT_TRUE(nan);
    // A ValueMap is indexed by position, so at(0) is the first entry as a pair and its second is
    // the value. NaN differs from itself, so the EXPECT_EQ in the table would fail even on a
    // correct read.
    EXPECT_TRUE(std::isnan(nan->as<ValueMap>().at(0).second.as<double>()));
    // An alias copies the anchored value, tags and all.
    auto copied = value_from_yaml("a: &x !t [1, {k: v}]\nb: *x\n");
    ASSERT_TRUE(copied);
    // The entry read through the alias must still carry its tag; the next line then compares it
    // with the anchored one as a whole.
    EXPECT_TRUE(copied->as<ValueMap>().at(1).second.is<Tagged>());
    EXPECT_EQ(copied->as<ValueMap>().at(0).second, copied->as<ValueMap>().at(1).second);
}


TEST(YamlStream, RandomDocumentsGiveWhatTheNodeTreeGives) {
    kv::test::RandomYamlDocument generator(4242);
    // Counts the documents both roads read. Without a floor under it the test would still pass if
    // the generator made nothing but refused documents with equal messages.
    int read = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string text = generator.make();
        // The trace holds the whole document, so a failure prints the text needed to repeat that
        // one case.
        SCOPED_TRACE(text);
        const auto tree = value_through_node_tree(text);
        const auto stream = value_from_yaml(text);
        ASSERT_EQ(tree.has_value(), stream.has_value()) << (tree ? stream.error() : tree.error());
        if (tree) {
            ASSERT_EQ(*tree, *stream);
            ++read;
        } else {
            ASSERT_EQ(tree.error(), stream.error());
        }
    }
    // The generated documents are not mostly refused: most of what is compared is values.
    EXPECT_GT(read, 150);
}
