/*
 * Feeds small texts through the YAML layer and compares exact results: the kind a plain scalar
 * resolves to, the tree a parse gives, the limits that stop it, the style the writer picks and the
 * message a failed read carries. Many writer tests go full circle, from YamlWriter or
 * value_to_yaml to text and back through value_from_yaml, so writer and reader have to agree.
 * Record reads go through read_yaml_document with a callback that fills a struct. Failures are
 * returned as text that often includes line and column, so a change of wording or of counting
 * shows up here. Parsing reuses a parser per thread, and the last test checks that no document
 * affects the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fmt/format.h>
#include <random>

#include "base/yaml_events.hpp"
#include "base/yaml_node.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_resolve.hpp"
#include "base/yaml_value.hpp"
#include "base/yaml_write.hpp"

using namespace kv::base;

namespace {

// The bracket of level n stands in column n, so the column in a limit message is also the depth
// that was refused.
std::string nested_sequences(int depth) { return std::string(depth, '[') + std::string(depth, ']') + "\n"; }

// A writer takes its calls in document order: open the map, a key, its value, close, then finish.
// The result of finish is opened without a check, so both texts must be ones the writer accepts,
// which excludes invalid UTF-8.
std::string text_map_entry(std::string_view key, std::string_view value) {
    YamlWriter w;
    w.begin_map();
    w.key(key);
    w.text(value);
    w.end_map();
    return *w.finish();
}

}  // namespace

TEST(YamlResolve, PlainScalarKinds) {
    struct Case {
        const char* text;
        ScalarKind kind;
    };
    // Near misses matter as much as hits. Null and NULL are null but nULL is text; a leading zero
    // makes 0123 text, so its digits are kept. A decimal too large for 64 unsigned bits, such as
    // 18446744073709551616, which is two to the 64th, becomes floating, while an oversized
    // hexadecimal number and 1e400, beyond the range of a double, become text.
    const Case cases[] = {
        {"", ScalarKind::null}, {"~", ScalarKind::null}, {"null", ScalarKind::null}, {"Null", ScalarKind::null},
        {"NULL", ScalarKind::null}, {"nULL", ScalarKind::text}, {"true", ScalarKind::boolean},
        {"True", ScalarKind::boolean}, {"FALSE", ScalarKind::boolean}, {"yes", ScalarKind::text},
        {"on", ScalarKind::text}, {"tRue", ScalarKind::text}, {"0", ScalarKind::unsigned_integer},
        {"42", ScalarKind::unsigned_integer}, {"+201", ScalarKind::unsigned_integer},
        {"-1", ScalarKind::signed_integer}, {"0xC9", ScalarKind::unsigned_integer},
        {"0o311", ScalarKind::unsigned_integer}, {"0b11001001", ScalarKind::unsigned_integer},
        {"0x", ScalarKind::text}, {"0123", ScalarKind::text}, {"-0123", ScalarKind::text},
        {"01234", ScalarKind::text}, {"1.5", ScalarKind::floating}, {".5", ScalarKind::floating},
        {"1e3", ScalarKind::floating}, {"+2.5", ScalarKind::floating}, {"1.", ScalarKind::floating},
        {"1e", ScalarKind::text}, {".", ScalarKind::text}, {".inf", ScalarKind::floating},
        {"-.Inf", ScalarKind::floating}, {"+.INF", ScalarKind::floating}, {".NaN", ScalarKind::floating},
        {"-.nan", ScalarKind::text}, {"inf", ScalarKind::text}, {"nan", ScalarKind::text},
        {"1e400", ScalarKind::text}, {"18446744073709551616", ScalarKind::floating},
        {"0xFFFFFFFFFFFFFFFFFF", ScalarKind::text}, {"1_000", ScalarKind::text}, {"12:30", ScalarKind::text},
        {"{{base}}/users", ScalarKind::text},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_plain(c.text).kind, c.kind) << c.text;
    // Both spellings are 201: 12 * 16 + 9 in hexadecimal, 128 + 64 + 8 + 1 in binary.
    EXPECT_EQ(resolve_plain("0xC9").u, 201u);
    EXPECT_EQ(resolve_plain("0b11001001").u, 201u);
    // The lowest signed 64-bit value still fits. One below it turns floating instead of wrapping
    // round to a positive number.
    EXPECT_EQ(resolve_plain("-9223372036854775808").i, INT64_MIN);
    EXPECT_EQ(resolve_plain("-9223372036854775809").kind, ScalarKind::floating);
}

TEST(YamlParse, MarksTagsAndSharedAliases) {
    auto doc = parse_yaml("a: &x\n  k: [1, 2]\nb: *x\nc: !GET\nd: 'q'\n");
    ASSERT_TRUE(doc) << doc.error();
    const YamlNode& root = doc->root();
    ASSERT_TRUE(root.is_mapping());
    ASSERT_EQ(root.count, 4u);
    // These are compared by address, not by content. One node can therefore stand at several
    // places in the tree, and its mark is that of the anchor, not of the alias that led to it.
    EXPECT_EQ(&root.value(0), &root.value(1));  // the alias shares the anchored node
    EXPECT_EQ(root.key(1).mark.line, 2u);
    EXPECT_EQ(root.value(0).mark.line, 0u);  // the node starts at its anchor
    EXPECT_EQ(root.value(0).mark.column, 3u);
    EXPECT_EQ(root.value(2).tag, "!GET");
    EXPECT_TRUE(root.value(2).has_user_tag());
    // The style has to outlive parsing: a quoted '200' must stay a string where a plain 200 is a
    // number.
    EXPECT_EQ(root.value(3).style, YamlStyle::single_quoted);
}

TEST(YamlParse, DocumentLevelFailuresAndEmptyInputs) {
    // An input with no content still gives a document with a root, so a caller can use root()
    // after any of these without a special case.
    for (const char* empty : {"", "# only a comment\n", "---\n", "--- \n...\n"}) {
        auto doc = parse_yaml(empty);
        ASSERT_TRUE(doc) << empty;
        EXPECT_TRUE(doc->root().is_empty_value()) << empty;
    }
    const std::string more = "deserializing from YAML containing more than one document is not supported";
    EXPECT_EQ(parse_yaml("a: 1\n---\nb: 2\n").error(), more);
    // The second document here is malformed, yet the message is the same as for a well-formed one:
    // it is refused for being there, before its content can raise a syntax error.
    EXPECT_EQ(parse_yaml("a: 1\n---\n]: [\n").error(), more);
    const std::string syntax = parse_yaml("a: [1, 2\nb: 3\n").error();
    EXPECT_NE(syntax.find(" at line 2 column"), std::string::npos) << syntax;
    EXPECT_EQ(parse_yaml("a: *nope\n").error(), "unknown anchor at line 1 column 4");
}

TEST(YamlParse, NestingLimitCountsAliases) {
    EXPECT_TRUE(parse_yaml(nested_sequences(128)));
    EXPECT_EQ(parse_yaml(nested_sequences(129)).error(), "recursion limit exceeded at line 1 column 129");
    // 127 levels behind an anchor, replayed two levels down: 129 in all.
    const std::string deep = "a: &d " + nested_sequences(127) + "b: [[*d]]\n";
    auto r = parse_yaml(deep);
    ASSERT_FALSE(r);
    // The position is that of the alias, the sixth character of the second line, not that of the
    // bracket inside the anchored list that would be one level too deep.
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 2 column 6");
}

TEST(YamlParse, BillionLaughsFailsCleanly) {
    std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        text += fmt::format("{}: &{} [", c, c);
        for (int i = 0; i < 9; ++i) text += fmt::format("{}*{}", i ? "," : "", static_cast<char>(c - 1));
        text += "]\n";
    }
    auto r = parse_yaml(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("aliases expand past 8388608 nodes at line 8 column ")) << r.error();
    EXPECT_FALSE(value_from_yaml(text));
    // Moderate sharing below the cap is fine.
    EXPECT_TRUE(parse_yaml("a: &a [1, 2, 3]\nb: [*a, *a, *a, *a]\n"));
}

TEST(YamlWrite, TextStyles) {
    struct Case {
        const char* text;
        const char* line;  // as written after "k:"
    };
    // The plain form is used when the text would read back as the same text. Single quotes cover
    // texts that would resolve to another kind, like 42, or break the syntax, like "a: b"; quotes
    // inside are doubled. Double quotes are for characters that need an escape, such as a tab or a
    // carriage return. Position counts: "a#b" stays plain but "a #b" would start a comment, and an
    // apostrophe matters at the start but not in "it's".
    const Case cases[] = {
        {"plain text", " plain text"},
        {"42", " '42'"},
        {"", " ''"},
        {"true", " 'true'"},
        {"Null", " 'Null'"},
        {"~", " '~'"},
        {"1.0", " '1.0'"},
        {".inf", " '.inf'"},
        {"0123", " '0123'"},
        {"{{base}}/users", " '{{base}}/users'"},
        {"$.id", " $.id"},
        {"C:\\data\\report.pdf", " C:\\data\\report.pdf"},
        {"a: b", " 'a: b'"},
        {"a #b", " 'a #b'"},
        {"a#b", " a#b"},
        {"ends:", " 'ends:'"},
        {"-x", " -x"},
        {"- x", " '- x'"},
        {"-", " '-'"},
        {" lead", " ' lead'"},
        {"trail ", " 'trail '"},
        {"it's", " it's"},
        {"'q'", " '''q'''"},
        {"*ref", " '*ref'"},
        {"---x", " '---x'"},
        {"Grüße 東京 😀", " Grüße 東京 😀"},
        {"tab\there", " \"tab\\there\""},
        {"bell\x07", " \"bell\\a\""},
        {"cr\r\nlf", " \"cr\\r\\nlf\""},
        {"ls\u2028x", " \"ls\\Lx\""},
        {"\n", " \"\\n\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_map_entry("k", c.text), std::string("k:") + c.line + "\n") << c.text;
    }
}

TEST(YamlWrite, LiteralBlocksChooseTheirChomping) {
    // The sign after the bar tells the reader what to do with the final line break. A text without
    // one gets |-, a text ending in one gets a bare |, and extra breaks at the end need |+ to
    // survive.
    EXPECT_EQ(text_map_entry("notes", "Creates a user.\nNeeds an admin token."),
              "notes: |-\n  Creates a user.\n  Needs an admin token.\n");
    EXPECT_EQ(text_map_entry("notes", "one\n"), "notes: |\n  one\n");
    EXPECT_EQ(text_map_entry("notes", "one\n\n"), "notes: |+\n  one\n\n");
    EXPECT_EQ(text_map_entry("notes", "a\n\nb"), "notes: |-\n  a\n\n  b\n");
    // The reader takes the indentation of a block from its first non-empty line. Leading spaces in
    // the text would be swallowed as indentation, so the header states the 2 explicitly; the same
    // is done when the text starts with a blank line.
    EXPECT_EQ(text_map_entry("notes", "  indented\nnext"), "notes: |2-\n    indented\n  next\n");
    EXPECT_EQ(text_map_entry("notes", "\nafter blank"), "notes: |2-\n\n  after blank\n");
}

TEST(YamlWrite, TextsReadBackUnchanged) {
    // Pieces that mean something to YAML: indicators, words that resolve to null or a boolean,
    // document markers, and control characters that need escapes. Joined at random they form texts
    // such as "- " or "null" that a careless writer would leave unquoted.
    const std::string_view pieces[] = {"a",  " ",  "\n", "\t", ":",  "#", "-", "'", "\"", "\\", "{", "}",
                                       "[",  ",",  "?",  "!",  "&",  "*", "|", ">", "%",  "@",  "`", "0",
                                       "1",  ".",  "e",  "~",  "null", "true", "ü", "😀", "\r", "\x01", "---", "..."};
    // The seed is fixed, so each run tries the same texts and a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        std::string t;
        // Zero to six pieces; zero gives the empty text, which has to be quoted to stay a text and
        // not become null.
        const int parts = static_cast<int>(rng() % 7);
        for (int i = 0; i < parts; ++i) t += pieces[rng() % std::size(pieces)];
        YamlWriter w;
        w.begin_map();
        // The same text goes into four places: a key, the value beside it, a list item, and a
        // value in a map inside the list. Each has its own indentation and its own rules for what
        // may stand plain, so a style right in one can be wrong in another.
        w.key(t);
        w.text(t);
        w.key("list");
        w.begin_seq();
        w.text(t);
        w.begin_map();
        w.key("in");
        w.text(t);
        w.end_map();
        w.end_seq();
        w.end_map();
        const std::string yaml = *w.finish();
        auto v = value_from_yaml(yaml);
        ASSERT_TRUE(v) << v.error() << "\n" << yaml;
        const Value expected = ValueMap{{t, t}, {"list", ValueList{t, ValueMap{{"in", t}}}}};
        if (t == "list") continue;
        ASSERT_EQ(*v, expected) << yaml;
    }
}

TEST(YamlValue, WritesAndReadsStructuredValues) {
    // Chosen so that a loss in either direction shows. 1.0 must keep its fraction or it would come
    // back as an integer, the key 7 must stay a number and so goes unquoted, and a list as a key
    // needs the "?" form.
    const Value body = ValueMap{
        {"name", "Ada"},
        {"age", 36},
        {"admin", false},
        {"tags", ValueList{"a", "b"}},
        {"ratio", 1.0},
        {"small", 1.5e-7},
        {"none", nullptr},
        {"neg", std::int64_t{-5}},
        {"inf", -std::numeric_limits<double>::infinity()},
        {"empty", ValueMap{}},
        {"nil", ValueList{}},
        {"nested", ValueList{ValueList{"x", "y"}, ValueMap{{"k", "v"}, {"k2", "v2"}}}},
        {Value{std::uint64_t{7}}, "seven"},
        {ValueList{"complex"}, "key"},
        {"tagged", Tagged{"include", std::make_shared<const Value>("other.yaml")}},
        {"tagged_map", Tagged{"obj", std::make_shared<const Value>(ValueMap{{"a", 1}})}},
    };
    auto yaml = value_to_yaml(body);
    ASSERT_TRUE(yaml);
    // The layout is fixed to the byte, and entries keep the order they were given in. A list under
    // a key starts in the key's own column, while a list used as a key is indented by two. The 'y'
    // is quoted because YAML 1.1 readers take a plain y for a boolean.
    EXPECT_EQ(*yaml,
              "name: Ada\n"
              "age: 36\n"
              "admin: false\n"
              "tags:\n"
              "- a\n"
              "- b\n"
              "ratio: 1.0\n"
              "small: 1.5e-07\n"
              "none: null\n"
              "neg: -5\n"
              "inf: -.inf\n"
              "empty: {}\n"
              "nil: []\n"
              "nested:\n"
              "- - x\n"
              "  - 'y'\n"
              "- k: v\n"
              "  k2: v2\n"
              "7: seven\n"
              "?\n"
              "  - complex\n"
              ": key\n"
              "tagged: !include other.yaml\n"
              "tagged_map: !obj\n"
              "  a: 1\n");
    auto back = value_from_yaml(*yaml);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, body);
    // NaN is read back apart from the rest, since it is unequal to itself and would make the
    // comparison with body fail.
    auto nan = value_from_yaml(*value_to_yaml(ValueList{std::numeric_limits<double>::quiet_NaN()}));
    EXPECT_TRUE(std::isnan(nan->as<ValueList>()[0].as<double>()));
}

TEST(YamlValue, RepeatedKeyInsideAMappingFails) {
    EXPECT_EQ(value_from_yaml("a: 1\nb:\n  x: 1\n  x: 2\n").error(),
              "b: duplicate entry with key \"x\" at line 4 column 3");
    std::string big = "m:\n";
    for (int i = 0; i < 40; ++i) big += fmt::format("  k{}: {}\n", i, i);
    big += "  k7: again\n";
    EXPECT_EQ(value_from_yaml(big).error(), "m: duplicate entry with key \"k7\" at line 42 column 3");
    // A text key and an integer key of the same digits are different keys.
    EXPECT_TRUE(value_from_yaml("'1': a\n1: b\n"));
}

namespace {

// A record with one member of each sort that read_probe handles: a text, a bounded integer, a map,
// a list and an optional.
struct YamlProbe {
    std::string name;
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;
    std::vector<std::string> tags;
    std::optional<std::string> note;
};

// Binds each key to a member of p, which is filled in place. The name given here, "struct Probe",
// is what messages say was expected. A missing `name` or `status` is an error; the other three
// keep the values they were constructed with. `status` names its reader, and that reader sets the
// u16 range.
YamlStatus read_probe(const YamlIn& in, YamlProbe& p) {
    return read_struct(in, "struct Probe", required_field("name", p.name), required_field("status", p.status, read_u16),
                       field("headers", p.headers), field("tags", p.tags), field("note", p.note));
}

// Gives "ok" on success so that accepted and refused documents can share one table of expected
// strings.
std::string probe_error(std::string_view text) {
    auto r = read_yaml_document<YamlProbe>(text, read_probe);
    return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(YamlRead, RecordMessagesCarryPathAndPosition) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A missing field is reported at the start of the record, a bad value at the value itself with
    // its path in front. Wrong kind and wrong size differ: -1 is an invalid type for a u16, 65536
    // an invalid value. Nothing is converted from text, so '200' and !!str 200 are refused
    // although !!int 200 is read. An explicit null is refused for a map or a list.
    const Case cases[] = {
        {"", "missing field `name` at line 1 column 1"},
        {"status: 1\n", "missing field `name` at line 1 column 1"},
        {"name: a\n", "missing field `status` at line 1 column 1"},
        {"name: a\nstatus: 1\nname: b\n", "duplicate field `name` at line 3 column 1"},
        {"~\n", "invalid type: unit value, expected struct Probe at line 1 column 1"},
        {"- a\n", "invalid type: sequence, expected struct Probe at line 1 column 1"},
        {"name: [x]\nstatus: 1\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
        {"name: a\nstatus: '200'\n", "status: invalid type: string \"200\", expected u16 at line 2 column 9"},
        {"name: a\nstatus: -1\n", "status: invalid type: integer `-1`, expected u16 at line 2 column 9"},
        {"name: a\nstatus: 200.5\n", "status: invalid type: floating point `200.5`, expected u16 at line 2 column 9"},
        {"name: a\nstatus: 0200\n", "status: invalid type: string \"0200\", expected u16 at line 2 column 9"},
        {"name: a\nstatus: 65536\n", "status: invalid value: integer `65536`, expected u16 at line 2 column 9"},
        {"name: a\nstatus: !!str 200\n", "status: invalid type: string \"200\", expected u16 at line 2 column 9"},
        {"name: a\nstatus: !!int 200\n", "ok"},
        {"name: a\nstatus: 1\nheaders: ~\n", "headers: invalid type: unit value, expected a map at line 3 column 10"},
        {"name: a\nstatus: 1\nheaders:\n  X: [1]\n",
         "headers.X: invalid type: sequence, expected a string at line 4 column 6"},
        {"name: a\nstatus: 1\ntags: null\n", "tags: invalid type: unit value, expected a sequence at line 3 column 7"},
        {"name: a\nstatus: 1\ntags:\n- x\n- {a: 1}\n",
         "tags[1]: invalid type: map, expected a string at line 5 column 3"},
        {"name: a\nstatus: 1\n[k]: v\n", "invalid type: sequence, expected field identifier at line 3 column 1"},
        {"name: a\nstatus: 1\nnote: [x]\n", "note: invalid type: sequence, expected a string at line 3 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_error(c.text), c.message) << c.text;
}

TEST(YamlRead, RecordDefaultsAndLenientForms) {
    // What a record tolerates: a number where a text is wanted keeps its spelling, an unknown key
    // is skipped with all it holds, and `tags:` with nothing after it is an empty list, though
    // `tags: null` is an error. A key repeated inside the headers map takes the last value, 6,
    // whereas a repeated field of the record itself fails.
    auto p = read_yaml_document<YamlProbe>("name: 42\nstatus: +201\nextra: {deep: [1]}\nheaders:\n  b: 5\n  b: 6\ntags:\n",
                                       read_probe);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->name, "42");
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->headers, (std::map<std::string, std::string>{{"b", "6"}}));
    EXPECT_TRUE(p->tags.empty());
    EXPECT_FALSE(p->note);
    // A `name:` with nothing after it satisfies the required field with an empty text. The quoted
    // 'null' is a text of four letters, so the optional note is set.
    auto q = read_yaml_document<YamlProbe>("name:\nstatus: 0xC9\nnote: 'null'\n", read_probe);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->name, "");
    EXPECT_EQ(q->status, 201);
    EXPECT_EQ(q->note, "null");
}

TEST(YamlWrite, LongAndMultiLineKeysReadBack) {
    const std::string long_key(600, 'k');
    // A key before a bare colon has to fit on one line and within a length limit. A longer or
    // multi-line key needs another form, and the empty key must be quoted to stay a text.
    for (const std::string& key : {long_key, std::string("two\nlines"), std::string("")}) {
        const std::string yaml = text_map_entry(key, "v");
        auto v = value_from_yaml(yaml);
        ASSERT_TRUE(v) << v.error() << "\n" << yaml;
        EXPECT_EQ(*v, (Value{ValueMap{{key, "v"}}})) << yaml;
    }
    // The key of 600 bytes is written in the explicit form, with "? " before the key and the value
    // on a line of its own after ": ".
    EXPECT_TRUE(text_map_entry(long_key, "v").starts_with("? " + long_key + "\n: v\n"));
}

TEST(YamlWrite, InvalidUtf8IsAWriterFailure) {
    // The byte C3 opens a two-byte sequence, but the parenthesis after it is not a continuation
    // byte. The failure must come back as an error and not as damaged output.
    auto r = value_to_yaml(ValueMap{{"k", std::string("bad \xC3(")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot write a text that is not valid UTF-8");
}

namespace {

// `name: &anchor` a scalar of `length` bytes, then `levels` mappings of ten aliases each of the
// level above: ten to the `levels` copies of the scalar.
std::string replayed_scalar(std::size_t length, int levels) {
    std::string text = "a0: &a0 '" + std::string(length, 'x') + "'\n";
    // With three levels a1 holds 10 copies, a2 100 and a3 1,000. All aliases together replay 1,110
    // copies, about 11 MB for a scalar of 10,000 bytes. With zero levels the loop adds nothing and
    // the anchored scalar stands alone.
    for (int level = 1; level <= levels; ++level) {
        text += fmt::format("a{}: &a{} [", level, level);
        for (int i = 0; i < 10; ++i) text += fmt::format("{}*a{}", i ? ", " : "", level - 1);
        text += "]\n";
    }
    return text;
}

}  // namespace

namespace {

// Takes the nodes of a document and keeps nothing: what the stream's own limits allow costs it nothing.
class IgnoredNodes final : public YamlEventSink {
public:
    // None of these callbacks does anything that could fail, so an error from stream_yaml with
    // this sink comes from the stream itself.
    void scalar(const YamlNode&) override {}
    void start(const YamlNode&) override {}
    void end() override {}
    void anchor(std::size_t) override {}
    void alias(std::size_t) override {}
};

// `anchored` (which anchors &a), then "b:" with a list of `count` aliases of it.
std::string aliases_of(const std::string& anchored, int count) {
    std::string text = anchored + "b: [";
    for (int i = 0; i < count; ++i) text += i ? ", *a" : "*a";
    return text + "]\n";
}

}  // namespace

// What aliases replay is bounded by what making it costs: the nodes made and the bytes of text
// held, in all, whatever the size of the document. A small document may stand for a large one
// (that is what shared blocks are for) up to the bounds, and not a node or a byte past them; the
// node tree and the stream count alike.
TEST(YamlParse, AliasReplaysAreBoundedByTheNodesAndTextTheyMake) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;  // the message before its position, when refused
        bool read_value = false;           // small enough to be read into a value too
    };
    // 8,192 replays of 1,024 nodes are 8,388,608, exactly the bound, so one replay more must fail.
    // The nodes of the block as first written do not count towards it, or the case at the bound
    // would fail too.
    std::string block = "a: &a [1";  // 1,024 nodes: the list and its 1,023 items
    for (int i = 1; i < 1023; ++i) block += ", 1";
    block += "]\n";
    // One MiB replayed 128 times is 128 MiB, exactly the text bound, with very few nodes, so this
    // pair tests the text limit apart from the node limit.
    const std::string mib_text = "a: &a '" + std::string(std::size_t{1} << 20, 'x') + "'\n";
    // 200,001 aliases of a single node each: many aliases, but few nodes and bytes made. The
    // number of aliases by itself must not cause a refusal.
    std::string flat = "a: &a x\nb: [";
    for (int i = 0; i < 200'000; ++i) flat += "*a,";
    flat += "*a]\n";
    const std::vector<Case> cases = {
        {"a 10 KB scalar replayed five times", replayed_scalar(10'000, 0) + "b: [*a0, *a0, *a0, *a0, *a0]\n", std::nullopt, true},
        // A 10 KB file standing for 10 MB.
        {"a 10 KB scalar replayed a thousand times", replayed_scalar(10'000, 3), std::nullopt, true},
        {"aliases of a short scalar, each written out", flat, std::nullopt, true},
        {"a block replayed up to the node bound", aliases_of(block, 8192), std::nullopt},
        {"one replay more", aliases_of(block, 8193), "aliases expand past 8388608 nodes"},
        {"a 1 MiB scalar replayed up to the text bound", aliases_of(mib_text, 128), std::nullopt},
        {"one replay more", aliases_of(mib_text, 129), "aliases expand past 128 MiB of text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_yaml(c.text);
        IgnoredNodes ignored;
        auto streamed = stream_yaml(c.text, ignored);
        if (!c.error) {
            EXPECT_TRUE(doc) << doc.error();
            EXPECT_TRUE(streamed) << streamed.error();
            if (c.read_value) {
                auto value = value_from_yaml(c.text);
                EXPECT_TRUE(value) << value.error();
            }
            continue;
        }
        ASSERT_FALSE(doc);
        // The column is left open here, but the comparison of the two errors below makes the tree
        // and the stream name the same one.
        EXPECT_TRUE(doc.error().starts_with(*c.error + " at line 2 column ")) << doc.error();
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error(), doc.error());
    }
}

// A leading byte order mark, as some editors write one, is read as nothing.
TEST(YamlParse, ALeadingByteOrderMarkIsNothing) {
    const std::string bom = "\xEF\xBB\xBF";
    // The empty text becomes a mark with nothing after it, which must read like an input of no
    // bytes.
    for (const std::string text : {"a: 1\nb: [x]\n", "- 1\n", "", "'q'\n"}) {
        auto plain = value_from_yaml(text);
        auto marked = value_from_yaml(bom + text);
        ASSERT_TRUE(plain) << plain.error();
        ASSERT_TRUE(marked) << marked.error();
        EXPECT_EQ(*marked, *plain) << text;
    }
    // Positions are those of the text after the mark; a mark later on is content.
    EXPECT_EQ(parse_yaml(bom + "a: *nope\n").error(), "unknown anchor at line 1 column 4");
    EXPECT_EQ(*value_from_yaml("a: \xEF\xBB\xBFx\n"), Value(ValueMap{{"a", "\xEF\xBB\xBFx"}}));
}

// A thread parses document after document with one parser: whatever a document leaves behind
// (an error halfway, tag directives, a second document never read, a large document) changes
// nothing in the next. Each text parses the same after each other text as it does first.
TEST(YamlParse, EachDocumentParsesAsIfAlone) {
    // Each text leaves something different behind: a list broken off halfway, a tag handle that
    // must not stay defined, an unread second document, anchors, an unclosed quote, and large
    // buffers with 40,000 open brackets. The last is an ordinary document that should notice none
    // of it.
    const std::vector<std::string> texts = {
        "a: [1, 2\nb: 3\n",
        "%TAG !e! tag:example.com,2000:\n--- !e!thing\nk: !e!v x\n",
        "a: 1\n---\nb: 2\n",
        "a: &x\n  k: [1, 2]\nb: *x\nc: !GET\nd: 'q'\n",
        "k: \"\\xff\n",
        "big: [" + std::string(100'000, '1') + ", {" + std::string(40'000, '[') + "\n",
        "name: r\nurl: u\n",
    };
    // Every node's kind, style, tag, text and mark, in document order; or the failure.
    std::function<void(const YamlNode&, std::string&)> dump = [&](const YamlNode& n, std::string& out) {
        out += fmt::format("{}{}{}@{}:{}<{}>[{}](", static_cast<int>(n.kind), static_cast<int>(n.style), n.tag,
                           n.mark.line, n.mark.column, n.text, n.count);
        // A mapping keeps keys and values in one array, so two entries make four children; a
        // sequence has one child per item and a scalar none. A node shared by an alias is written
        // out at each place it is used.
        const std::size_t children = n.is_mapping() ? 2 * n.count : n.is_sequence() ? n.count : 0;
        for (std::size_t i = 0; i < children; ++i) dump(*n.children[i], out);
        out += ')';
    };
    auto shown = [&](const std::string& text) {
        auto doc = parse_yaml(text);
        if (!doc) return "error " + doc.error();
        std::string out;
        dump(doc->root(), out);
        return out;
    };
    // First on a thread of its own, whose parser has read nothing before.
    std::vector<std::string> alone(texts.size());
    // Each thread is joined before the next starts, so capturing i by reference is sound and the
    // writes to `alone` cannot overlap.
    for (std::size_t i = 0; i < texts.size(); ++i) std::thread([&] { alone[i] = shown(texts[i]); }).join();
    // Tries the 49 ordered pairs, a text after itself included, on the one thread of the test, so
    // that the parser is reused throughout. Fresh threads here would hide what a document leaves
    // behind.
    for (std::size_t before = 0; before < texts.size(); ++before) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(fmt::format("text {} after text {}", i, before));
            // Run for its effect on the parser; the result is not needed.
            shown(texts[before]);
            EXPECT_EQ(shown(texts[i]), alone[i]);
        }
    }
}
