// One record declaration gives four forms: JSON reader, JSON writer, YAML reader, YAML writer.
// The record here has a defaulted list left out when empty, an optional written as null, an
// enumeration left out at its default and an internally tagged variant.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/record_yaml.hpp"

namespace {

// `light` is both the first enumerator and the default in `Card`, so a light card is written
// without `shade` and reading restores it.
enum class Shade { light, dark };

struct Plain {
    std::string text;
    // Compares every member, which lets the tests check a whole record that was read back in one
    // step.
    bool operator==(const Plain&) const = default;
};
struct Ref {
    std::string id;
    // The initializer is also the default for the omission rule: `rev` 0 is left out when written,
    // and a missing `rev` reads as 0.
    std::uint16_t rev = 0;
    bool operator==(const Ref&) const = default;
};
using Source = std::variant<Plain, Ref>;

struct Card {
    std::string title;
    std::vector<std::string> tags;
    // An empty optional and 0 are different values: the first is written as null, the second as 0.
    // The type also bounds the input at 65535.
    std::optional<std::uint16_t> weight;
    Shade shade = Shade::light;
    std::optional<Source> source;
    bool operator==(const Card&) const = default;
};

}  // namespace

// These specializations must come before the first read or write that uses their type, since a
// template cannot be specialized after it has been instantiated for that type.
template <>
struct kv::base::Enum<Shade> {
    static constexpr std::string_view name = "Shade";
    // The order here is also the order in which the unknown variant message lists the accepted
    // names.
    static constexpr std::array<std::pair<std::string_view, Shade>, 2> variants{
        {{"light", Shade::light}, {"dark", Shade::dark}}};
};
template <>
struct kv::base::Record<Plain> {
    static constexpr std::string_view name = "Plain";
    static constexpr auto fields = std::make_tuple(required_field("text", &Plain::text));
};
template <>
struct kv::base::Record<Ref> {
    static constexpr std::string_view name = "Ref";
    static constexpr auto fields =
        std::make_tuple(required_field("id", &Ref::id), defaulted_field("rev", &Ref::rev).omit_when_default());
};
template <>
struct kv::base::TaggedVariant<Source> {
    static constexpr std::string_view name = "Source";
    static constexpr std::string_view tag = "kind";
    // The order follows the alternatives of `Source`: "plain" at index 0 goes with `Plain`, "ref"
    // at index 1 with `Ref`. Swapping the entries of one list alone would break that pairing.
    static constexpr std::array<std::string_view, 2> variants{"plain", "ref"};
    static constexpr std::array<std::string_view, 2> variant_names{"Plain", "Ref"};
};
template <>
struct kv::base::Record<Card> {
    static constexpr std::string_view name = "Card";
    // The order of the fields is part of the format: it sets the order of the written keys and the
    // positions in the array form, so moving a field changes both.
    static constexpr auto fields = std::make_tuple(
        required_field("title", &Card::title),
        defaulted_field("tags", &Card::tags).omit_when_empty(),
        optional_field("weight", &Card::weight),
        defaulted_field("shade", &Card::shade).omit_when_default(),
        defaulted_field("source", &Card::source));
};

namespace {

using kv::base::read_json;
using kv::base::read_json_text;
using kv::base::read_yaml_text;
using kv::base::to_json_text;
using kv::base::to_yaml_text;

TEST(DeclaredRecord, WritesAndReadsBackInEveryForm) {
    struct Case {
        Card card;
        // Both texts serve twice, as the exact output expected from the writer and as the input
        // for the readers.
        const char* json;
        const char* yaml;
    };
    // The strings "y" and "5" are quoted in YAML because unquoted they could be read as a boolean
    // and a number.
    const Case cases[] = {
        {Card{"a", {}, std::nullopt, Shade::light, std::nullopt},
         R"({"title":"a","weight":null,"source":null})",
         "title: a\nweight: null\nsource: null\n"},
        {Card{"b", {"x", "y"}, 7, Shade::dark, Source(Plain{"5"})},
         R"({"title":"b","tags":["x","y"],"weight":7,"shade":"dark","source":{"kind":"plain","text":"5"}})",
         "title: b\ntags:\n- x\n- 'y'\nweight: 7\nshade: dark\nsource:\n  kind: plain\n  text: '5'\n"},
        {Card{"c", {}, 0, Shade::light, Source(Ref{"r", 0})},
         R"({"title":"c","weight":0,"source":{"kind":"ref","id":"r"}})",
         "title: c\nweight: 0\nsource:\n  kind: ref\n  id: r\n"},
        {Card{"d", {}, std::nullopt, Shade::light, Source(Ref{"r", 3})},
         R"({"title":"d","weight":null,"source":{"kind":"ref","id":"r","rev":3}})",
         "title: d\nweight: null\nsource:\n  kind: ref\n  id: r\n  rev: 3\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_text(c.card), c.json);
        EXPECT_EQ(to_yaml_text(c.card), c.yaml);
        // The parsed value holds its keys sorted by name, so this read meets `id` before `kind`,
        // while the text read below meets `kind` first. Both must give the same card.
        EXPECT_EQ(read_json<Card>(nlohmann::json::parse(c.json)), c.card) << c.json;
        EXPECT_EQ(read_json_text<Card>(c.json), c.card) << c.json;
        EXPECT_EQ(read_yaml_text<Card>(c.yaml), c.card) << c.yaml;
    }
}

// In the first array "t", [] and 2 fill `title`, `tags` and `weight`, and the two missing fields
// take their defaults. In the second, `tags` is defaulted and `weight`, at index 2, fails; that
// index is the length reported, and column 5 is the closing bracket.
TEST(DeclaredRecord, JsonArrayFormFollowsTheRules) {
    // Positions in key order; the optional takes part, the defaulted fields may be missing.
    EXPECT_EQ(read_json_text<Card>(R"(["t", [], 2])"), (Card{"t", {}, 2, Shade::light, std::nullopt}));
    // A short array fails at the first missing field that is not defaulted (`weight`).
    EXPECT_EQ(read_json_text<Card>(R"(["t"])").error(),
              "invalid length 2, expected struct Card with 5 elements at line 1 column 5");
}

TEST(DeclaredRecord, FailuresNameTheRecordAndThePlace) {
    struct Case {
        const char* json;
        const char* json_message;
        const char* yaml;
        const char* yaml_message;
    };
    // A parsed JSON value has no positions, so its messages end with the reason. YAML adds the
    // path of the field and the place: in "shade: dim" the value starts at column 8. A missing
    // field has no place of its own, so the start of the mapping that lacks it is given.
    const Case cases[] = {
        {R"({"tags":[]})", "missing field `title`", "tags: []\n", "missing field `title` at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Card", "x\n",
         "invalid type: string \"x\", expected struct Card at line 1 column 1"},
        {R"({"title":"t","shade":"dim"})", "unknown variant `dim`, expected `light` or `dark`",
         "title: t\nshade: dim\n", "shade: unknown variant `dim`, expected `light` or `dark` at line 2 column 8"},
        {R"({"title":"t","source":{"text":"x"}})", "missing field `kind`", "title: t\nsource:\n  text: x\n",
         "source: missing field `kind` at line 3 column 3"},
        {R"({"title":"t","source":{"kind":"ref"}})", "missing field `id`", "title: t\nsource:\n  kind: ref\n",
         "source: missing field `id` at line 3 column 3"},
        {R"({"title":"t","source":3})", "invalid type: integer `3`, expected internally tagged enum Source",
         "title: t\nsource: 3\n",
         "source: invalid type: integer `3`, expected internally tagged enum Source at line 2 column 9"},
        {R"({"title":"t","weight":70000})", "invalid value: integer `70000`, expected u16", "title: t\nweight: 70000\n",
         "weight: invalid value: integer `70000`, expected u16 at line 2 column 9"},
    };
    for (const auto& c : cases) {
        auto j = read_json<Card>(nlohmann::json::parse(c.json));
        // Stops the test here, because an error can be read only from a result that failed.
        ASSERT_FALSE(j) << c.json;
        EXPECT_EQ(j.error(), c.json_message);
        auto y = read_yaml_text<Card>(c.yaml);
        ASSERT_FALSE(y) << c.yaml;
        EXPECT_EQ(y.error(), c.yaml_message);
    }
}

}  // namespace
