/*
 * Checks how the form-data, example and script parts of a request are written as YAML and read
 * back. The tests build a Request or a short YAML tail, pass it through request_from_yaml and
 * request_to_yaml, and compare values, text or error messages. A fixed head supplies the required
 * fields, so a tail needs to hold nothing but the part under test. Expected text is compared
 * exactly, which pins key order, quoting and the keys that are left out.
 */
#include <gtest/gtest.h>

#include "model/request.hpp"

using namespace kv::model;
using kv::base::Value;
using kv::base::ValueMap;

namespace {

const std::string parts_head = "name: r\nmethod: GET\nurl: u\n";

std::expected<Request, std::string> read_tail(std::string_view tail) { return request_from_yaml(parts_head + std::string(tail)); }

// The part of a written request file from `from` up to (not including) `to`.
std::string section(const Request& r, std::string_view from, std::string_view to) {
    // `from` has to occur in the text, because substr throws when the start is npos. An empty `to`
    // takes everything up to the end, so a comparison also proves that nothing follows the
    // expected part.
    const std::string text = *request_to_yaml(r);
    const auto begin = text.find(from);
    const auto end = to.empty() ? text.size() : text.find(to, begin);
    return text.substr(begin, end - begin);
}

}  // namespace

TEST(RequestPartsYaml, WritesTheDocumentedForm) {
    Request r;
    // The first part has the default kind and no content type, and neither key is written for it.
    // The second part has both, so both keys appear.
    r.form_data = {FormDataPart{"title", "Quarterly report", FormDataKind::text, std::nullopt},
                   FormDataPart{"report", "C:\\data\\report.pdf", FormDataKind::file, "application/pdf"}};
    // The two examples cover both states of the optional condition: none is written as `when:
    // null`, while a present one writes its `param` and `header` maps even if one is empty.
    r.examples = {Example{"Created", 201, {{"Content-Type", "application/json"}}, Value{ValueMap{{"id", 7}, {"state", "new"}}},
                          std::nullopt},
                  Example{"Slow path", 503, {}, Value{"busy"}, When{{{"mode", "slow"}}, {}}}};
    r.script.post_response = "console.log(res.status)";
    EXPECT_EQ(section(r, "form_data:", ""),
              "form_data:\n"
              "- name: title\n"
              "  value: Quarterly report\n"
              "- name: report\n"
              "  value: C:\\data\\report.pdf\n"
              "  kind: file\n"
              "  content_type: application/pdf\n"
              "examples:\n"
              "- name: Created\n"
              "  status: 201\n"
              "  headers:\n"
              "    Content-Type: application/json\n"
              "  body:\n"
              "    id: 7\n"
              "    state: new\n"
              "  when: null\n"
              "- name: Slow path\n"
              "  status: 503\n"
              "  headers: {}\n"
              "  body: busy\n"
              "  when:\n"
              "    param:\n"
              "      mode: slow\n"
              "    header: {}\n"
              "script:\n"
              "  post_response: console.log(res.status)\n");
    EXPECT_EQ(request_from_yaml(*request_to_yaml(r)), r);
}

// Reads the looser spellings a hand-written file may use. Binary 0b11001001 is 128 + 64 + 8 + 1 =
// 201, 65535 is the largest status that fits 16 bits, and the unknown `description` key is
// skipped.
TEST(RequestPartsYaml, ReadsDefaultsAndLenientForms) {
    auto r = read_tail(
        "examples:\n- name: A\n  status: 0\n- name: B\n  status: 0b11001001\n  when: {}\n  description: x\n"
        "- name: C\n  status: 65535\n  when:\n    header:\n      X: '1'\n"
        "form_data:\n- name: f\n  value: 42\n  kind: text\n  content_type: null\n- name: g\n  value: v\n  content_type: ''\n"
        "script:\n");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->examples.size(), 3u);
    EXPECT_EQ(r->examples[0], (Example{"A", 0, {}, std::nullopt, std::nullopt}));
    // An empty `when: {}` gives a condition with no entries, which differs from having no
    // condition as in the first example.
    EXPECT_EQ(r->examples[1], (Example{"B", 201, {}, std::nullopt, When{}}));
    EXPECT_EQ(r->examples[2].status, 65535);
    EXPECT_EQ(r->examples[2].when, (When{{}, {{"X", "1"}}}));
    EXPECT_EQ(r->form_data[0], (FormDataPart{"f", "42", FormDataKind::text, std::nullopt}));
    // An empty content type stays an empty string, while `content_type: null` on the part before
    // it reads as no value.
    EXPECT_EQ(r->form_data[1].content_type, "");
    // A bare `script:` key reads as an empty script. Spelling the null out, as `null` or `~`, is
    // an error that the Failures test covers.
    EXPECT_EQ(r->script, Script{});
    // Written back: defaults gained, condition maps always written, '42' quoted, kind left out.
    EXPECT_EQ(section(*r, "form_data:", ""),
              "form_data:\n- name: f\n  value: '42'\n- name: g\n  value: v\n  content_type: ''\n"
              "examples:\n- name: A\n  status: 0\n  headers: {}\n  body: null\n  when: null\n"
              "- name: B\n  status: 201\n  headers: {}\n  body: null\n  when:\n    param: {}\n    header: {}\n"
              "- name: C\n  status: 65535\n  headers: {}\n  body: null\n  when:\n    param: {}\n    header:\n      X: '1'\n");
}

// Pins whole messages: the path to the value, the reason, then the position. A missing field is
// reported where its item starts, a repeated field at its second key, and a wrong value at the
// value itself. In `  status: 65536` the value follows ten characters, hence column 11.
TEST(RequestPartsYaml, Failures) {
    struct Case {
        const char* tail;
        const char* message;
    };
    const Case cases[] = {
        {"examples:\n- status: 1\n", "examples[0]: missing field `name` at line 5 column 3"},
        {"examples:\n-\n", "examples[0]: missing field `name` at line 5 column 2"},
        {"examples:\n- name: a\n", "examples[0]: missing field `status` at line 5 column 3"},
        {"examples:\n- x\n", "examples[0]: invalid type: string \"x\", expected struct Example at line 5 column 3"},
        {"examples:\n- name: a\n  status: 65536\n",
         "examples[0].status: invalid value: integer `65536`, expected u16 at line 6 column 11"},
        {"examples:\n- name: a\n  status: '200'\n",
         "examples[0].status: invalid type: string \"200\", expected u16 at line 6 column 11"},
        {"examples:\n- name: a\n  status: OK\n",
         "examples[0].status: invalid type: string \"OK\", expected u16 at line 6 column 11"},
        {"examples:\n- name: a\n  status: 1\n  when: ''\n",
         "examples[0].when: invalid type: string \"\", expected struct When at line 7 column 9"},
        {"examples:\n- name: a\n  status: 1\n  status: 2\n", "examples[0]: duplicate field `status` at line 7 column 3"},
        {"examples:\n- name: a\n  status: 1\n  body: {a: 1, a: 2}\n",
         "examples[0].body: duplicate entry with key \"a\" at line 7 column 16"},
        {"examples: ~\n", "examples: invalid type: unit value, expected a sequence at line 4 column 11"},
        {"form_data:\n- value: v\n", "form_data[0]: missing field `name` at line 5 column 3"},
        {"form_data:\n- name: n\n", "form_data[0]: missing field `value` at line 5 column 3"},
        {"form_data:\n- [a]\n", "form_data[0]: invalid type: sequence, expected struct FormDataPart at line 5 column 3"},
        {"form_data:\n- name: n\n  value: v\n  kind: File\n",
         "form_data[0].kind: unknown variant `File`, expected `text` or `file` at line 7 column 9"},
        {"form_data:\n- name: n\n  value: v\n  kind: null\n",
         "form_data[0].kind: unknown variant `null`, expected `text` or `file` at line 7 column 9"},
        {"form_data:\n- name: n\n  value: v\n  kind:\n",
         "form_data[0].kind: unknown variant ``, expected `text` or `file` at line 7 column 8"},
        {"script: null\n", "script: invalid type: unit value, expected struct Script at line 4 column 9"},
        {"script: ~\n", "script: invalid type: unit value, expected struct Script at line 4 column 9"},
        {"script:\n  pre_request: a\n  pre_request: b\n", "script: duplicate field `pre_request` at line 6 column 3"},
    };
    for (const auto& c : cases) {
        auto r = read_tail(c.tail);
        // Stops at a case that parses, since r.error() may be read only on a failed result.
        ASSERT_FALSE(r) << c.tail;
        EXPECT_EQ(r.error(), c.message) << c.tail;
    }
}

TEST(RequestPartsYaml, ScriptIsEmptyAndItsOmission) {
    EXPECT_TRUE(script_is_empty(Script{}));
    // Blank means Unicode white space too: U+00A0 and U+3000 count like a space, tab or line
    // break.
    EXPECT_TRUE(script_is_empty(Script{" \t\n", "\u00A0\u3000"}));
    EXPECT_FALSE(script_is_empty(Script{"", "x"}));
    Request r;
    // Blanks alone do not keep the key, so this script would read back as an empty one.
    r.script = Script{"   ", ""};
    EXPECT_EQ(request_to_yaml(r)->find("script"), std::string::npos);
    // Once one half has content, the other is written as it stands. Its three spaces are quoted,
    // because a plain YAML scalar would lose them.
    r.script = Script{"   ", "run()"};
    EXPECT_EQ(section(r, "script:", ""), "script:\n  pre_request: '   '\n  post_response: run()\n");
    EXPECT_EQ(request_from_yaml(*request_to_yaml(r))->script, r.script);
}
