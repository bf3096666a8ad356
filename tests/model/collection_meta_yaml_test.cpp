/*
 * Pins the YAML form of a collection's settings and of environments in both directions, on strings
 * alone and without touching the disk. Values built in memory are written and compared with exact
 * text, then read back; hand-written texts are read and compared with the value or the exact
 * error. Errors count lines and columns from 1 and begin with the path of keys down to the value,
 * so a change in how the reader tracks either shows here. The tests share no state.
 */
#include <gtest/gtest.h>

#include "model/collection_meta.hpp"

using namespace kv::model;

TEST(CollectionMetaYaml, MinimalMetaIsThreeKeys) {
    CollectionMeta m;
    m.name = "Shop";
    // Both parts hold nothing but white space, so the script key is not written at all. Reading
    // back then gives an empty Script, not the blanks, which is why the script is compared by
    // itself and not the whole value.
    m.script = Script{"  \n", "\t"};
    EXPECT_EQ(collection_meta_to_yaml(m), "name: Shop\nvariables: {}\nauth: null\n");
    auto back = collection_meta_from_yaml(*collection_meta_to_yaml(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->script, Script{});
}

TEST(CollectionMetaYaml, FullMetaWritesItsKeysInOrderAndReadsBack) {
    CollectionMeta m;
    m.name = "Shop";
    // Notes of spaces alone are written, in quotes so that they survive; only script parts are
    // dropped when blank.
    m.notes = "   ";
    // Given out of order: the writer sorts by bytes, so "B" (0x42) comes before "a" (0x61). "8080"
    // and "true" must come out in quotes, or they would read back as a number and a boolean, which
    // the reader refuses.
    m.variables = {{"b", "x"}, {"B", VariableSecret{"shop/token"}}, {"a", "8080"}, {"e", ""}, {"t", "true"}};
    m.auth = BasicAuth{"u", "{{pw}}"};
    // Zero and the empty string are values that were set, not absent ones, so both keys have to
    // appear in the text.
    m.mock = MockRules{LatencyRange{100, 300}, 0, ""};
    m.openapi_url = "";
    m.script = Script{"setup()", ""};
    const std::string expected =
        "name: Shop\n"
        "notes: '   '\n"
        "variables:\n"
        "  B:\n"
        "    keychain: shop/token\n"
        "  a: '8080'\n"
        "  b: x\n"
        "  e: ''\n"
        "  t: 'true'\n"
        "auth:\n"
        "  type: basic\n"
        "  username: u\n"
        "  password: '{{pw}}'\n"
        "mock:\n"
        "  latency_ms:\n"
        "    min: 100\n"
        "    max: 300\n"
        "  chaos: 0\n"
        "  upstream: ''\n"
        "openapi_url: ''\n"
        "script:\n"
        "  pre_request: setup()\n";
    EXPECT_EQ(collection_meta_to_yaml(m), expected);
    EXPECT_EQ(collection_meta_from_yaml(expected), m);
    // Just one field is set, and the mock section must hold that key alone.
    MockRules only_chaos;
    only_chaos.chaos = 0;
    CollectionMeta c;
    c.name = "n";
    c.mock = only_chaos;
    // The name is quoted because older YAML readers take a bare n for "no".
    EXPECT_EQ(collection_meta_to_yaml(c), "name: 'n'\nvariables: {}\nauth: null\nmock:\n  chaos: 0\n");
    // A fixed latency is a bare number, where a range is a map of min and max.
    c.mock = MockRules{Latency{std::uint64_t{250}}, std::nullopt, std::nullopt};
    EXPECT_EQ(collection_meta_to_yaml(c), "name: 'n'\nvariables: {}\nauth: null\nmock:\n  latency_ms: 250\n");
    // min is above max. The form is kept both ways; neither the writer nor the reader checks the
    // order.
    c.mock = MockRules{LatencyRange{500, 100}, std::nullopt, std::nullopt};
    EXPECT_EQ(collection_meta_from_yaml(*collection_meta_to_yaml(c)), c);
}

TEST(CollectionMetaYaml, LenientForms) {
    // What the reader lets pass: unknown keys (version, note) are skipped, a number as the name or
    // as a key becomes text, 01234 stays text because of its leading zero, and of two variables
    // with one name the last wins. An empty mock gives no rules, and a null URL counts as absent.
    auto m = collection_meta_from_yaml(
        "version: 2\nname: 42\nvariables:\n  v: 01234\n  v2: one\n  v2: two\n  s:\n    keychain: k\n    note: x\n"
        "  123: '1'\nmock:\nopenapi_url: null\n");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, "42");
    EXPECT_EQ(m->variables,
              (VariableMap{{"v", "01234"}, {"v2", "two"}, {"s", VariableSecret{"k"}}, {"123", "1"}}));
    EXPECT_TRUE(m->mock.empty());
    EXPECT_EQ(m->openapi_url, std::nullopt);
    // In quotes it is the four-letter text, not the absence of a value.
    EXPECT_EQ(collection_meta_from_yaml("name: n\nopenapi_url: 'null'\n")->openapi_url, "null");
    EXPECT_EQ(collection_meta_from_yaml("name:\n")->name, "");
    // With nothing after the colon the map is empty; a written null is refused, as the failures
    // below show.
    EXPECT_TRUE(collection_meta_from_yaml("name: n\nvariables:\n")->variables.empty());
}

TEST(CollectionMetaYaml, LatencyAndChaosForms) {
    struct Case {
        const char* mock;
        std::optional<Latency> latency;
    };
    // Five spellings of a number or nothing and more: 0xFA is 15 * 16 + 10 = 250, like the plain,
    // signed and tagged forms. An empty value and ~ mean not set. In a range the order of the keys
    // is free and an extra key is ignored.
    const Case reads[] = {
        {"latency_ms: 250", Latency{std::uint64_t{250}}},
        {"latency_ms: +250", Latency{std::uint64_t{250}}},
        {"latency_ms: 0xFA", Latency{std::uint64_t{250}}},
        {"latency_ms: !!int 250", Latency{std::uint64_t{250}}},
        {"latency_ms:", std::nullopt},
        {"latency_ms: ~", std::nullopt},
        {"latency_ms: {max: 3, min: 1, other: x}", Latency{LatencyRange{1, 3}}},
    };
    for (const auto& c : reads) {
        auto m = collection_meta_from_yaml(std::string("name: n\nmock:\n  ") + c.mock + "\n");
        ASSERT_TRUE(m) << c.mock << ": " << m.error();
        EXPECT_EQ(m->mock.latency_ms, c.latency) << c.mock;
    }
    // None of these fits the number or the range, and the message does not say why. The position
    // is where the value starts: two spaces, "latency_ms:" and a space fill 14 columns, so it is
    // column 15.
    for (const char* bad : {"-5", "1.5", "'250'", "true", "[100, 300]", "{min: 1}", "{min: 1, max: 2, min: 3}",
                            "{min: 1, max: '2'}"}) {
        EXPECT_EQ(collection_meta_from_yaml(std::string("name: n\nmock:\n  latency_ms: ") + bad + "\n").error(),
                  "mock.latency_ms: data did not match any variant of untagged enum Latency at line 3 column 15")
            << bad;
    }
    // The field takes the full range of an unsigned byte. 150 and 255 pass, so there is no cap at
    // 100; 256 is the first value refused.
    EXPECT_EQ(collection_meta_from_yaml("name: n\nmock:\n  chaos: 255\n")->mock.chaos, 255);
    EXPECT_EQ(collection_meta_from_yaml("name: n\nmock:\n  chaos: 150\n")->mock.chaos, 150);
    EXPECT_EQ(collection_meta_from_yaml("name: n\nmock:\n  chaos: 256\n").error(),
              "mock.chaos: invalid value: integer `256`, expected u8 at line 3 column 10");
    EXPECT_EQ(collection_meta_from_yaml("name: n\nmock:\n  chaos: '50'\n").error(),
              "mock.chaos: invalid type: string \"50\", expected u8 at line 3 column 10");
    // A negative number is reported as a wrong type, while one that is too large is a wrong value.
    EXPECT_EQ(collection_meta_from_yaml("name: n\nmock:\n  chaos: -1\n").error(),
              "mock.chaos: invalid type: integer `-1`, expected u8 at line 3 column 10");
}

TEST(CollectionMetaYaml, Failures) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "missing field `name` at line 1 column 1"},
        {"# comments only\n", "missing field `name` at line 1 column 1"},
        {"notes: x\n", "missing field `name` at line 1 column 1"},
        {"~\n", "invalid type: unit value, expected struct CollectionMeta at line 1 column 1"},
        {"name: a\n---\nname: b\n", "deserializing from YAML containing more than one document is not supported"},
        {"name: a\nnotes: x\nnotes: y\n", "duplicate field `notes` at line 3 column 1"},
        {"name: a\nvariables: null\n", "variables: invalid type: unit value, expected a map at line 2 column 12"},
        {"name: a\nvariables: [a]\n", "variables: invalid type: sequence, expected a map at line 2 column 12"},
        {"name: a\nvariables:\n  t: true\n",
         "variables.t: data did not match any variant of untagged enum VariableValue at line 3 column 6"},
        {"name: a\nvariables:\n  p: 8080\n",
         "variables.p: data did not match any variant of untagged enum VariableValue at line 3 column 6"},
        {"name: a\nvariables:\n  p:\n",
         "variables.p: data did not match any variant of untagged enum VariableValue at line 3 column 5"},
        {"name: a\nvariables:\n  s:\n    key: k\n",
         "variables.s: data did not match any variant of untagged enum VariableValue at line 4 column 5"},
        {"name: a\nvariables:\n  s:\n    keychain: 12\n",
         "variables.s: data did not match any variant of untagged enum VariableValue at line 4 column 5"},
        {"name: a\nvariables:\n  [x]: y\n", "variables: invalid type: sequence, expected a string at line 3 column 3"},
        {"name: a\nmock: ~\n", "mock: invalid type: unit value, expected struct MockRules at line 2 column 7"},
        {"name: a\nmock:\n  upstream: [x]\n", "mock.upstream: invalid type: sequence, expected a string at line 3 column 13"},
        {"name: a\nmock:\n  chaos: 1\n  chaos: 2\n", "mock: duplicate field `chaos` at line 4 column 3"},
        {"name: a\nopenapi_url: {}\n", "openapi_url: invalid type: map, expected a string at line 2 column 14"},
        {"name: a\nscript: ~\n", "script: invalid type: unit value, expected struct Script at line 2 column 9"},
        {"name: a\nauth: bearer\n", "auth: invalid type: string \"bearer\", expected internally tagged enum Auth at line 2 column 7"},
        {"{name: a}: b\n", "invalid type: map, expected field identifier at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = collection_meta_from_yaml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
    // The counterpart to the refused bare true above: in quotes it is an ordinary text value.
    EXPECT_EQ(collection_meta_from_yaml("name: a\nvariables:\n  t: 'true'\n")->variables.at("t"), VariableValue{"true"});
}

TEST(EnvironmentYaml, FormAndFailures) {
    // Environments use the same two forms of variable as a collection: plain text, or a map with a
    // keychain entry.
    Environment e{"Staging", {{"host", "api.test"}, {"token", VariableSecret{"stage"}}}};
    const std::string text = "name: Staging\nvariables:\n  host: api.test\n  token:\n    keychain: stage\n";
    EXPECT_EQ(environment_to_yaml(e), text);
    EXPECT_EQ(environment_from_yaml(text), e);
    EXPECT_EQ(environment_to_yaml(Environment{"Empty", {}}), "name: Empty\nvariables: {}\n");
    // The variables may be left out, the name may not.
    auto only_name = environment_from_yaml("name: Local\n");
    ASSERT_TRUE(only_name);
    EXPECT_TRUE(only_name->variables.empty());
    EXPECT_EQ(environment_from_yaml("variables: {}\n").error(), "missing field `name` at line 1 column 1");
    EXPECT_EQ(environment_from_yaml("[]\n").error(), "invalid type: sequence, expected struct Environment at line 1 column 1");
    EXPECT_EQ(environment_from_yaml("name: a\nname: b\n").error(), "duplicate field `name` at line 2 column 1");
}
