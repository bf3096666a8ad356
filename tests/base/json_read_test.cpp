// Reader framework: value forms, records, enumerations and their messages, from a parsed value
// and from text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

namespace {

using kv::base::NodeView;
using kv::base::ReadResult;
using nlohmann::json;

// Checks the reader framework by what it returns and by the exact wording of its errors. The
// sample types below are described to the framework through specializations of its templates,
// which list names, fields and variants. The tests then read values into them, either from a
// parsed nlohmann value or straight from text, and the two helpers turn each outcome into one
// string that a case table can compare. Errors from text also carry a line and column, and the two
// routes can report different errors for the same input, because a parsed value has lost the order
// and the repeats of its members.
enum class Mode { mock, hybrid, passthrough };
enum class Place { header, query };

// Has one member for each way a field may be declared: required, optional and defaulted. The
// initializer of flag matters to the tests, since a read that leaves flag out is expected to give
// true.
struct Probe {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    bool flag = true;
    bool operator==(const Probe&) const = default;
};

struct Basic {
    std::string username;
    std::string password;
    bool operator==(const Basic&) const = default;
};
struct Bearer {
    std::string token;
    bool operator==(const Bearer&) const = default;
};
// Holds an enumeration as a field, so the tests can read an enumeration nested inside a tagged
// variant.
struct ApiKey {
    std::string key;
    Place in = Place::header;
    bool operator==(const ApiKey&) const = default;
};
// An alternative with no data of its own. It still needs operator==, because comparing two Auth
// values compares the alternatives they hold.
struct NoAuth {
    bool operator==(const NoAuth&) const = default;
};
using Auth = std::variant<Basic, Bearer, ApiKey, NoAuth>;

struct Range {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    bool operator==(const Range&) const = default;
};
using Latency = std::variant<std::uint64_t, Range>;

struct Holder {
    Latency latency;
    std::optional<Auth> auth;
};

}  // namespace

// The specializations stand at global scope, between the two unnamed namespaces, because a
// template of kv::base can't be specialized from inside an unrelated namespace. They must also
// come before the tests, whose reads would otherwise instantiate the general templates first.
template <>
struct kv::base::Enum<Mode> {
    static constexpr std::string_view name = "Mode";
    // The order here is the order in the error text: an unknown name is answered with "expected
    // one of `mock`, `hybrid`, `passthrough`". Reordering the pairs changes that message.
    static constexpr std::array<std::pair<std::string_view, Mode>, 3> variants{
        {{"mock", Mode::mock}, {"hybrid", Mode::hybrid}, {"passthrough", Mode::passthrough}}};
};
template <>
struct kv::base::Enum<Place> {
    static constexpr std::string_view name = "Place";
    // With just two variants the message takes another form, "expected `header` or `query`", which
    // the enumeration test checks as well.
    static constexpr std::array<std::pair<std::string_view, Place>, 2> variants{
        {{"header", Place::header}, {"query", Place::query}}};
};
template <>
struct kv::base::Record<Probe> {
    static constexpr std::string_view name = "Probe";
    // The order carries meaning. A record written as an array is filled by position, so ["a", 7,
    // "n"] sets name, port and note, and for {} the first required field, name, is the one
    // reported missing. Adding a field also changes the "with 4 elements" in the expected
    // messages.
    static constexpr auto fields = std::make_tuple(required_field("name", &Probe::name),
                                                   required_field("port", &Probe::port),
                                                   optional_field("note", &Probe::note),
                                                   defaulted_field("flag", &Probe::flag));
};
template <>
struct kv::base::Record<Basic> {
    static constexpr std::string_view name = "Basic";
    static constexpr auto fields = std::make_tuple(required_field("username", &Basic::username),
                                                   required_field("password", &Basic::password));
};
template <>
struct kv::base::Record<Bearer> {
    static constexpr std::string_view name = "Bearer";
    static constexpr auto fields = std::make_tuple(required_field("token", &Bearer::token));
};
template <>
struct kv::base::Record<ApiKey> {
    static constexpr std::string_view name = "ApiKey";
    static constexpr auto fields = std::make_tuple(required_field("key", &ApiKey::key), required_field("in", &ApiKey::in));
};
template <>
struct kv::base::Record<NoAuth> {
    static constexpr std::string_view name = "NoAuth";
    // With no fields to look for, other members of the object are passed over:
    // {"type":"none","token":5} reads even though token would be a bad string elsewhere.
    static constexpr auto fields = std::tuple<>();
};
template <>
struct kv::base::TaggedVariant<Auth> {
    static constexpr std::string_view name = "Auth";
    static constexpr std::string_view tag = "type";
    // Both arrays follow the order of the alternatives in Auth, so a new alternative needs an
    // entry at the same place in each. These strings are the values of the tag as they appear in
    // the JSON.
    static constexpr std::array<std::string_view, 4> variants{"basic", "bearer", "apikey", "none"};
    // Used in messages, as in "struct variant Auth::Basic". The last entry is "None" although the
    // C++ type is NoAuth, so these names are independent of the type names.
    static constexpr std::array<std::string_view, 4> variant_names{"Basic", "Bearer", "ApiKey", "None"};
};
template <>
struct kv::base::Record<Range> {
    static constexpr std::string_view name = "Range";
    static constexpr auto fields = std::make_tuple(required_field("min", &Range::min), required_field("max", &Range::max));
};
// Latency has no tag to choose by, so its reader is written by hand as a list of attempts, one for
// each alternative: a plain number such as 5 becomes the integer, and {"min":1,"max":2} becomes a
// Range.
template <>
struct kv::base::JsonReader<Latency> {
    static ReadResult<Latency> read(const NodeView& v) {
        return read_untagged<Latency>(
            v, "Latency",
            [](const NodeView& c) -> ReadResult<Latency> {
                auto r = read_node<std::uint64_t>(c);
                // The error has to be wrapped again because the result types differ. Its text does
                // not reach the caller of the whole read: when both attempts fail, the single
                // message about untagged enum Latency is given instead.
                if (!r) return std::unexpected(r.error());
                return Latency(*r);
            },
            [](const NodeView& c) -> ReadResult<Latency> {
                // Records normally accept an array as well, which would let [1,2] read as a Range.
                // Restricting this one to objects is what makes [1,2] fail in the untagged test.
                auto r = read_record<Range>(c, RecordForms::object_only);
                if (!r) return std::unexpected(r.error());
                return Latency(*r);
            });
    }
};

namespace {

// Reads from an already parsed value, so the messages have no position. Success gives the marker
// "<read>", which lets one table hold good and bad inputs side by side.
template <class T>
std::string error_of(const json& v) {
    auto r = kv::base::read_json<T>(v);
    return r ? std::string("<read>") : r.error();
}

// The same for the text route, where the reader sees the members in the order written and adds the
// line and column to its message.
template <class T>
std::string text_error_of(std::string_view text) {
    auto r = kv::base::read_json_text<T>(text);
    return r ? std::string("<read>") : r.error();
}

// The messages separate two failures: "invalid type" for the wrong kind of JSON value and "invalid
// value" for an integer that doesn't fit. So 65536 and -1 are invalid values for u16, while 1.0 is
// an invalid type even though it is a whole number.
TEST(JsonReadTest, PrimitiveForms) {
    struct Case {
        json value;
        std::string u16, text, boolean;
    };
    const Case cases[] = {
        {65535, "<read>", "invalid type: integer `65535`, expected a string", "invalid type: integer `65535`, expected a boolean"},
        {65536, "invalid value: integer `65536`, expected u16", "", ""},
        {-1, "invalid value: integer `-1`, expected u16", "", ""},
        {1.0, "invalid type: floating point `1.0`, expected u16", "", ""},
        {"80", "invalid type: string \"80\", expected u16", "<read>", ""},
        {nullptr, "invalid type: null, expected u16", "invalid type: null, expected a string", "invalid type: null, expected a boolean"},
        {json::array(), "invalid type: sequence, expected u16", "", ""},
        {json::object(), "invalid type: map, expected u16", "invalid type: map, expected a string", "invalid type: map, expected a boolean"},
        {true, "invalid type: boolean `true`, expected u16", "", "<read>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(error_of<std::uint16_t>(c.value), c.u16);
        // An empty expectation means the row says nothing about this target type, not that an
        // empty error is expected.
        if (!c.text.empty()) {
            EXPECT_EQ(error_of<std::string>(c.value), c.text);
        }
        if (!c.boolean.empty()) {
            EXPECT_EQ(error_of<bool>(c.value), c.boolean);
        }
    }
    EXPECT_EQ(error_of<std::uint8_t>(256), "invalid value: integer `256`, expected u8");
    // The largest 64-bit value must come through exactly. One more no longer fits an integer, so
    // the parser stores it as a floating point number and the next check sees a type error rather
    // than a range error.
    EXPECT_EQ(kv::base::read_json<std::uint64_t>(json(18446744073709551615ull)).value(), 18446744073709551615ull);
    EXPECT_EQ(error_of<std::uint64_t>(json::parse("18446744073709551616")),
              "invalid type: floating point `18446744073709551616.0`, expected u64");
}

// Null is a value for an optional but not for a list. An error in an element is passed up as it
// stands, with no index or path added.
TEST(JsonReadTest, ContainersAndOptional) {
    EXPECT_EQ(kv::base::read_json<std::optional<std::string>>(nullptr).value(), std::nullopt);
    EXPECT_EQ(error_of<std::vector<std::string>>(nullptr), "invalid type: null, expected a sequence");
    EXPECT_EQ(error_of<std::vector<std::string>>(json::parse(R"(["a", 1])")), "invalid type: integer `1`, expected a string");
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(error_of<Map>("x"), "invalid type: string \"x\", expected a map");
    EXPECT_EQ(kv::base::read_json<Map>(json::parse(R"({"b":"2","a":"1"})")).value(), (Map{{"a", "1"}, {"b", "2"}}));
}

TEST(JsonReadTest, RecordMessages) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Several rows fix which error wins. A bad value is reported before a missing field or a short
    // array, as in ["a", "1"]. In array form the optional note must be present, if only as null,
    // so ["a", 1] fails with length 2, while the defaulted flag may be left off the end. Null
    // suits the optional field but not the defaulted one. Unknown keys are skipped whatever they
    // hold.
    const Case cases[] = {
        {R"({"name":"a","port":1,"extra":{"deep":[1]}})", "<read>"},
        {R"({"port":"x"})", "invalid type: string \"x\", expected u16"},  // bad value beats the missing key
        {R"({"Name":1,"name":2,"port":1})", "invalid type: integer `2`, expected a string"},  // "Name" names no field
        {R"({"port":"x","name":1})", "invalid type: integer `1`, expected a string"},  // "name" sorts first
        {R"({"port":1})", "missing field `name`"},
        {R"({})", "missing field `name`"},
        {R"({"name":"a","port":1,"note":null})", "<read>"},
        {R"({"name":"a","port":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"(true)", "invalid type: boolean `true`, expected struct Probe"},
        {R"(["a", 1, null])", "<read>"},
        {R"(["a", 1])", "invalid length 2, expected struct Probe with 4 elements"},
        {R"([])", "invalid length 0, expected struct Probe with 4 elements"},
        {R"(["a", 1, null, true, 5])", "invalid length 5, expected fewer elements in array"},
        {R"(["a", "1"])", "invalid type: string \"1\", expected u16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(error_of<Probe>(json::parse(c.value)), c.expected);
    }
    // The array stops after note, so flag takes its default, true.
    EXPECT_EQ(kv::base::read_json<Probe>(json::parse(R"(["a", 7, "n"])")).value(), (Probe{"a", 7, "n", true}));
}

// A variant without data may be written as its name or as an object with that name as its single
// key and null as the value. An object with no key or with two keys gets the same message, and the
// key is checked against the names just as a plain string is.
TEST(JsonReadTest, UnitEnumeration) {
    struct Case {
        json value;
        const char* expected;
    };
    const Case cases[] = {
        {"hybrid", "<read>"},
        {json::parse(R"({"hybrid":null})"), "<read>"},
        {"Mock", "unknown variant `Mock`, expected one of `mock`, `hybrid`, `passthrough`"},
        {json::object(), "invalid value: map, expected map with a single key"},
        {json::parse(R"({"mock":null,"hybrid":null})"), "invalid value: map, expected map with a single key"},
        {json::parse(R"({"mock":1})"), "invalid type: integer `1`, expected unit"},
        {json::parse(R"({"mock":{}})"), "invalid type: map, expected unit"},
        {json::parse(R"({"Mock":null})"), "unknown variant `Mock`, expected one of `mock`, `hybrid`, `passthrough`"},
        {1, "invalid type: integer `1`, expected string or map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(error_of<Mode>(c.value), c.expected);
    }
    EXPECT_EQ(error_of<Place>("body"), "unknown variant `body`, expected `header` or `query`");
}

// The tag may stand anywhere in the object, and an unknown tag is reported before any field is
// looked at. In array form the tag comes first and is not counted in the lengths: ["basic","u"] is
// reported as length 1 and ["bearer","t","x"] as length 2.
TEST(JsonReadTest, InternallyTaggedEnumeration) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"password":"p","type":"basic","username":"u"})", "<read>"},
        {R"({"type":"x","password":5})", "unknown variant `x`, expected one of `basic`, `bearer`, `apikey`, `none`"},
        {R"({"a":"x","type":"basic","username":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"basic","username":"u"})", "missing field `password`"},
        {R"({"username":"u"})", "missing field `type`"},
        {R"({"type":{"basic":null}})", "invalid type: map, expected variant identifier"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"none","token":5})", "<read>"},
        {R"({"type":"apikey","key":"k","in":{"query":{}}})", "<read>"},  // empty object as unit, inside a variant
        {R"(["basic","u","p"])", "<read>"},
        {R"([])", "missing field `type`"},
        {R"(["basic","u"])", "invalid length 1, expected struct variant Auth::Basic with 2 elements"},
        {R"(["bearer"])", "invalid length 0, expected struct variant Auth::Bearer with 1 element"},
        {R"(["bearer","t","x"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["basic","u","p","x"])", "invalid length 3, expected 2 elements in sequence"},
        {R"("basic")", "invalid type: string \"basic\", expected internally tagged enum Auth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(error_of<Auth>(json::parse(c.value)), c.expected);
    }
    EXPECT_EQ(kv::base::read_json<Auth>(json::parse(R"(["basic","u","p"])")).value(), Auth(Basic{"u", "p"}));
    // Needs the text route, since a parsed json keeps just one of two equal keys. Column 23 is the
    // closing quote of the second "type".
    EXPECT_EQ(text_error_of<Auth>(R"({"type":"bearer","type":"basic"})"), "duplicate field `type` at line 1 column 23");
}

TEST(JsonReadTest, UntaggedEnumeration) {
    // json(5) is stored as a signed integer, so this also shows that a signed but non-negative
    // number is accepted for an unsigned target.
    EXPECT_EQ(kv::base::read_json<Latency>(json(5)).value(), Latency(std::uint64_t{5}));
    EXPECT_EQ(kv::base::read_json<Latency>(json::parse(R"({"min":1,"max":2})")).value(), Latency(Range{1, 2}));
    // One input for each way to miss both alternatives: an array, a negative number, a Range
    // without max, and a number written as a string. The message is the same for each, because no
    // single attempt can be blamed.
    for (const char* bad : {"[1,2]", "-1", R"({"min":1})", R"("5")"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error_of<Latency>(json::parse(bad)), "data did not match any variant of untagged enum Latency");
    }
}

TEST(JsonReadTest, TextReaderPositionsAndDuplicates) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The column is that of the last character taken when the error arose. For
    // {"name":true,"port":1} it is 12, the end of true; a wrongly placed array is refused at its
    // opening bracket, column 18; a missing field is known only at the closing brace, column 10. A
    // bad value also wins over trailing characters: 70000 is reported at column 24, and the x
    // after the object is not mentioned.
    const Case cases[] = {
        {R"({"name":"a","port":1})", "<read>"},
        {"{\"name\":\"a\",\n \"name\":\"b\",\"port\":1}", "duplicate field `name` at line 2 column 7"},
        {R"({"port":1})", "missing field `name` at line 1 column 10"},
        {R"({"name":true,"port":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"port":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 18"},
        {R"(["a",1,null,true,5])", "trailing characters at line 1 column 18"},
        {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
        {R"({"name":"a","port":70000} x)", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error_of<Probe>(c.text), c.expected);
    }
    // Members set aside by a tagged reader were taken in whole: their errors stand at its end.
    EXPECT_EQ(text_error_of<Auth>(R"({"username":5,"type":"basic","password":"p"})"),
              "invalid type: integer `5`, expected a string at line 1 column 44");
    // The repeated key itself ends at column 41, but the message names column 46, the closing
    // brace, because the fields of a variant are checked after the object has been taken in. A
    // repeated tag is caught sooner, at its own key.
    EXPECT_EQ(text_error_of<Auth>(R"({"type":"basic","username":"u","username":"v"})"),
              "duplicate field `username` at line 1 column 46");
    // Text order: the first bad member in the text is reported, not the first in byte order.
    EXPECT_EQ(text_error_of<Probe>(R"({"port":"x","name":1})"), "invalid type: string \"x\", expected u16 at line 1 column 11");
    // The same text parsed first: the members are now sorted, name comes before port, and so the
    // other error is reported.
    EXPECT_EQ(error_of<Probe>(json::parse(R"({"port":"x","name":1})")), "invalid type: integer `1`, expected a string");
}

TEST(JsonReadTest, StructuredValueKeepsNumberKindsAndMemberOrder) {
    using kv::base::Value;
    Value v = kv::base::value_from_json(json::parse(R"({"b":[1,-2,1.5,null,true],"a":"x"})"));
    // The entries stand in key order, a before b, since that is how json hands them over. The
    // number types matter too: 1 must arrive as unsigned, -2 as signed and 1.5 as a double for the
    // comparison to hold.
    kv::base::ValueMap expected{
        {Value("a"), Value("x")},
        {Value("b"), Value(kv::base::ValueList{Value(std::uint64_t{1}), Value(std::int64_t{-2}), Value(1.5), Value(), Value(true)})}};
    EXPECT_EQ(v, Value(expected));
    // Text and an ordered value keep the order written: a repeated key in its first place, with
    // its last value. (An nlohmann::json holds its members in byte order, as above.)
    kv::base::ValueMap written{expected[1], expected[0]};
    // The key b appears twice with different values. The expected result has b first, from its
    // first place, with the list from its last.
    const std::string text = R"({"b":1,"a":"y","b":[1,-2,1.5,null,true],"a":"x"})";
    auto from_text = kv::base::read_json_text<Value>(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, Value(written));
    // ordered_json keeps insertion order, so a parsed value can be checked against the same
    // expectation as the text.
    auto from_ordered = kv::base::read_json<Value>(nlohmann::ordered_json::parse(text));
    ASSERT_TRUE(from_ordered) << from_ordered.error();
    EXPECT_EQ(*from_ordered, Value(written));
}

}  // namespace

namespace {

// Wraps a single 0 in the given number of arrays or objects: depth 2 with objects gives
// {"k":{"k":0}}. The 0 is not a level, so depth counts containers alone. It parses with nlohmann's
// own parser, which does not recurse for each level and so can build values far deeper than the
// readers accept.
json nested_json(std::size_t depth, bool objects) {
    const std::string open = objects ? "{\"k\":" : "[", close = objects ? "}" : "]";
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return json::parse(text);
}

}  // namespace

// A parsed value is held to the nesting a JSON text may have, counted from its outermost array
// or object, before any reader recurses into it.
TEST(JsonReadTest, ParsedValuesNestAtMostAsDeepAsAText) {
    using kv::base::Value;
    for (const bool objects : {false, true}) {
        const json at_limit = nested_json(kv::base::json_max_depth, objects);
        EXPECT_FALSE(kv::base::json_nesting_exceeds(at_limit));
        auto read = kv::base::read_json<Value>(at_limit);
        ASSERT_TRUE(read) << read.error();
        EXPECT_NO_THROW(kv::base::value_from_json(at_limit));
        // 129 is one level more than the text parser accepts; 100000 is deep enough that recursing
        // once for each level could exhaust the stack.
        for (std::size_t depth : {129, 100000}) {
            json deep = nested_json(depth, objects);
            EXPECT_TRUE(kv::base::json_nesting_exceeds(deep));
            EXPECT_EQ(kv::base::read_json<Value>(deep).error(), "recursion limit exceeded") << depth;
            // value_from_json returns a plain value with no place for an error, so it reports the
            // same condition by throwing.
            EXPECT_THROW(kv::base::value_from_json(deep), std::length_error);
            json list = json::array();
            // The value is moved because copying a json recurses through its levels, which at
            // depth 100000 could overflow the stack inside the test itself.
            list.push_back(std::move(deep));
            EXPECT_EQ(kv::base::read_json<std::vector<Value>>(list).error(), "recursion limit exceeded");
        }
    }
    EXPECT_FALSE(kv::base::json_nesting_exceeds(json(5)));
    // An empty array is already one level, so it exceeds a limit of 0, while the plain number
    // above has no level at all.
    EXPECT_TRUE(kv::base::json_nesting_exceeds(json::array(), 0));
}
