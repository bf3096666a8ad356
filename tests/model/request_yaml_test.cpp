/*
 * Checks the YAML form of a whole request in both directions. Text goes through request_from_yaml
 * into a Request and back through request_to_yaml, and the tests compare the value, the exact text
 * or the error. Together they show which keys are written even when empty, which defaults are left
 * out, and how plain scalars become text, null or enumeration values. The last test covers
 * parse_method, which is more lenient than the reader of the `method` key.
 */
#include <gtest/gtest.h>

#include "model/request.hpp"

using namespace kv::model;
using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;

namespace {
const std::string head = "name: r\nmethod: GET\nurl: u\n";
}

TEST(RequestYaml, DocumentedFileReadsAndWritesByteForByte) {
    // The file is already in the writer's own form, which is why it can come back unchanged. The
    // URL is quoted because a plain `{` would open a flow mapping, and `|-` marks notes without a
    // final line break.
    const std::string file =
        "name: Create user\n"
        "notes: |-\n"
        "  Creates a user.\n"
        "  Needs an admin token.\n"
        "method: POST\n"
        "url: '{{base}}/users'\n"
        "headers:\n"
        "  Accept: application/json\n"
        "  X-Request-Id: '{{$guid}}'\n"
        "auth: null\n"
        "params: {}\n"
        "body:\n"
        "  name: Ada\n"
        "  age: 36\n"
        "  admin: false\n"
        "  tags:\n"
        "  - a\n"
        "  - b\n"
        "examples: []\n"
        "capture:\n"
        "  userId: $.id\n"
        "mock: passthrough\n";
    auto r = request_from_yaml(file);
    ASSERT_TRUE(r) << r.error();
    Request expected;
    expected.name = "Create user";
    expected.notes = "Creates a user.\nNeeds an admin token.";
    expected.method = Method::post;
    expected.url = "{{base}}/users";
    expected.headers = {{"Accept", "application/json"}, {"X-Request-Id", "{{$guid}}"}};
    // Body keys keep the order of the file; `age` before `admin` would not survive sorting.
    expected.body = Value{ValueMap{{"name", "Ada"}, {"age", 36}, {"admin", false}, {"tags", ValueList{"a", "b"}}}};
    expected.capture = {{"userId", "$.id"}};
    expected.mock = RequestMock::passthrough;
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(request_to_yaml(*r), file);
}

TEST(RequestYaml, MinimalFileGainsItsAlwaysWrittenKeys) {
    auto r = request_from_yaml(head);
    ASSERT_TRUE(r) << r.error();
    // The method is not set here, so the comparison also shows that a new Request starts as GET.
    Request expected;
    expected.name = "r";
    expected.url = "u";
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(request_to_yaml(*r), head + "headers: {}\nauth: null\nparams: {}\nbody: null\nexamples: []\n");
}

// Gives every field a value that is easy to lose on the way: text that looks like another type,
// empty strings next to absent values, trailing line breaks and tabs.
TEST(RequestYaml, EveryFieldRoundTrips) {
    Request r;
    r.name = "Ünïcode 😀 name";
    r.notes = "ends with a break\n";
    r.method = Method::options;
    // Long enough to tempt a writer into wrapping the line; the text has to come back without
    // added breaks or spaces.
    r.url = "https://example.test/" + std::string(300, 'q') + "?a=1";
    r.headers = {{"b", "1"}, {"A", "true"}, {"a", ""}};
    r.auth = BearerAuth{"{{token}}"};
    r.params = {{"q", "x y"}, {"n", "007"}};
    r.body = Value{ValueMap{{"query", "{ user { id } }\n"}, {"variables", ValueMap{{"id", 1.0}}}}};
    r.body_mode = BodyMode::graphql;
    r.form_data = {FormDataPart{"f", "/tmp/x", FormDataKind::file, ""}};
    // The body is the text "null", which must not turn into an absent body, and the empty
    // condition must stay distinct from no condition.
    r.examples = {Example{"ok", 200, {{"X", "y"}}, Value{"null"}, When{}}};
    r.capture = {{"id", "$.data.id"}};
    r.script = Script{"pm.x = 1;\n\tindented();\n", ""};
    r.mock = RequestMock::passthrough;
    auto text = request_to_yaml(r);
    ASSERT_TRUE(text);
    auto back = request_from_yaml(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, r) << *text;
    // Headers come out in byte order, not in the order they were given: 'A' (65), 'a' (97), 'b'
    // (98). The value true is quoted so that it stays text.
    EXPECT_NE(text->find("headers:\n  A: 'true'\n  a: ''\n  b: '1'\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("notes: |\n  ends with a break\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("name: Ünïcode 😀 name\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("body_mode: graphql\n"), std::string::npos) << *text;
}

TEST(RequestYaml, TextFieldsKeepTheirCharacters) {
    // Text fields take a plain scalar by its characters, so 42 and `~` are not read as a number
    // and a null. The spaces after GET vanish because YAML does not count trailing blanks in a
    // plain scalar.
    auto r = request_from_yaml("name: 42\nmethod: GET   \nurl:\nnotes: ~\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "42");
    EXPECT_EQ(r->url, "");
    EXPECT_EQ(r->notes, "~");
    const std::string text = *request_to_yaml(*r);
    // Quotes are added on writing, so that other YAML readers also see text.
    EXPECT_TRUE(text.starts_with("name: '42'\nnotes: '~'\nmethod: GET\nurl: ''\n")) << text;
}

TEST(RequestYaml, DefaultsGivenExplicitlyAreLeftOut) {
    // Each added key holds its default, so none of them reaches the output. A bare `form_data:` is
    // accepted as an empty list.
    auto r = request_from_yaml(head + "body_mode: auto\nmock: examples\nform_data:\ncapture: {}\nnotes: ''\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(request_to_yaml(*r), head + "headers: {}\nauth: null\nparams: {}\nbody: null\nexamples: []\n");
}

TEST(RequestYaml, BodyNullForms) {
    // These plain spellings mean no body. Quoting makes the same characters text, as the next
    // checks show.
    for (const char* none : {"body:\n", "body: null\n", "body: ~\n", "body: NULL\n"}) {
        EXPECT_EQ(request_from_yaml(head + none)->body, std::nullopt) << none;
    }
    EXPECT_EQ(request_from_yaml(head + "body: 'null'\n")->body, Value{"null"});
    EXPECT_EQ(request_from_yaml(head + "body: ''\n")->body, Value{""});
    Request r = *request_from_yaml(head + "body: 'null'\n");
    EXPECT_NE(request_to_yaml(r)->find("body: 'null'\n"), std::string::npos);
    // The tag forces text on a scalar that would otherwise be a number.
    EXPECT_EQ(request_from_yaml(head + "body: !!str 12\n")->body, Value{"12"});
    // The anchor belongs to the body list, and the alias sits under an unknown key, which must not
    // disturb the parse.
    EXPECT_EQ(request_from_yaml(head + "body: &b [1, 2]\nx: *b\n")->body, (Value{ValueList{1, 2}}));
}

// String maps let a later entry win and turn numbers into text. This differs from a repeated
// request field or a repeated key inside a body, both of which are errors.
TEST(RequestYaml, MapsKeepTheLastOfARepeatedKey) {
    auto r = request_from_yaml(head + "headers:\n  X: 1\n  X: 2\n  n: 5\nparams:\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->headers, (StringMap{{"X", "2"}, {"n", "5"}}));
    EXPECT_TRUE(r->params.empty());
}

TEST(RequestYaml, UnknownKeysAreSkipped) {
    // The skipped value is nested on purpose: an unknown key is passed over whatever its shape,
    // and it is gone once the request is written back.
    auto r = request_from_yaml(head + "description: [any, {form: 1}]\nversion: 3\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(request_to_yaml(*r)->find("description"), std::string::npos);
}

// A YAML tag can name the variant, with an empty or null value behind it. The second text also
// needs `!PUT ~` to be accepted, or there would be no result to read body_mode from.
TEST(RequestYaml, EnumerationsByTag) {
    EXPECT_EQ(request_from_yaml("name: r\nmethod: !DELETE\nurl: u\n")->method, Method::delete_);
    EXPECT_EQ(request_from_yaml("name: r\nmethod: !PUT ~\nurl: u\nbody_mode: !raw\n")->body_mode, BodyMode::raw);
}

TEST(RequestYaml, Failures) {
    struct Case {
        std::string text;
        const char* message;
    };
    const std::string method_list = "one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`, `HEAD`, `OPTIONS`";
    // A null message means that the text has to fail without its wording being checked in the
    // loop. Missing fields are reported in the order name, method, url. The second `name: [1]` is
    // reported as a duplicate, so the repeated key is noticed before its value is looked at.
    const Case cases[] = {
        {"", "missing field `name` at line 1 column 1"},
        {"# just a comment\n", "missing field `name` at line 1 column 1"},
        {"---\n", "missing field `name` at line 2 column 1"},
        {"method: GET\nurl: u\n", "missing field `name` at line 1 column 1"},
        {"name: r\n", "missing field `method` at line 1 column 1"},
        {"name: r\nmethod: GET\n", "missing field `url` at line 1 column 1"},
        {"~\n", "invalid type: unit value, expected struct Request at line 1 column 1"},
        {"[1]\n", "invalid type: sequence, expected struct Request at line 1 column 1"},
        {head + "name: again\n", "duplicate field `name` at line 4 column 1"},
        {"name: r\nmethod: get\nurl: u\n", nullptr},
        {"name: r\nmethod: ' GET'\nurl: u\n", nullptr},
        {"name: r\nmethod: Get\nurl: u\n", nullptr},
        {head + "body_mode: json\n",
         "body_mode: unknown variant `json`, expected one of `auto`, `raw`, `urlencoded`, `formdata`, `graphql` at "
         "line 4 column 12"},
        {head + "mock: never\n", "mock: unknown variant `never`, expected `examples` or `passthrough` at line 4 column 7"},
        {head + "headers: ~\n", "headers: invalid type: unit value, expected a map at line 4 column 10"},
        {head + "headers: x\n", "headers: invalid type: string \"x\", expected a map at line 4 column 10"},
        {head + "headers:\n  A: [1]\n", "headers.A: invalid type: sequence, expected a string at line 5 column 6"},
        {head + "headers:\n  [a]: b\n", "headers: invalid type: sequence, expected a string at line 5 column 3"},
        {head + "name: [1]\n", "duplicate field `name` at line 4 column 1"},
        {"name: {a: 1}\nmethod: GET\nurl: u\n", "name: invalid type: map, expected a string at line 1 column 7"},
        {head + "body:\n  a: 1\n  a: 2\n", "body: duplicate entry with key \"a\" at line 6 column 3"},
        {head + "---\nname: x\n", "deserializing from YAML containing more than one document is not supported"},
        {head + "url: [\n", nullptr},
    };
    for (const auto& c : cases) {
        auto r = request_from_yaml(c.text);
        ASSERT_FALSE(r) << c.text;
        if (c.message) {
            EXPECT_EQ(r.error(), c.message) << c.text;
        }
    }
    // Checked outside the table because this text is joined at run time, while the table holds
    // plain character pointers. Variants match by exact case, and a quoted leading blank is not
    // trimmed.
    EXPECT_EQ(request_from_yaml("name: r\nmethod: get\nurl: u\n").error(),
              "method: unknown variant `get`, expected " + method_list + " at line 2 column 9");
    EXPECT_EQ(request_from_yaml("name: r\nmethod: ' GET'\nurl: u\n").error(),
              "method: unknown variant ` GET`, expected " + method_list + " at line 2 column 9");
}

TEST(RequestYaml, NestingBeyond128LevelsFails) {
    auto deep = [](int levels) {  // the root mapping and `body` count as two levels
        return head + "body: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
    };
    EXPECT_TRUE(request_from_yaml(deep(128)));
    // For 129 levels there are 128 opening brackets after the six characters of `body: `, so the
    // one that goes too deep is at column 6 + 128 = 134.
    EXPECT_EQ(request_from_yaml(deep(129)).error(), "recursion limit exceeded at line 4 column 134");
}

TEST(ParseMethod, TrimsAndUpperCasesAsciiOnly) {
    // Unlike the `method` key in a file, this accepts surrounding white space, U+00A0 included,
    // and any ASCII letter case.
    EXPECT_EQ(parse_method(" post\n"), Method::post);
    EXPECT_EQ(parse_method("Get"), Method::get);
    EXPECT_EQ(parse_method("\u00A0delete\t"), Method::delete_);
    EXPECT_EQ(parse_method("OPTIONS"), Method::options);
    EXPECT_EQ(parse_method("GETS"), std::nullopt);
    EXPECT_EQ(parse_method(""), std::nullopt);
    EXPECT_EQ(parse_method("\uFF47\uFF45\uFF54"), std::nullopt);  // full-width "get"
}
