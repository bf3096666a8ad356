// Example answers: which example answers a request, and the answer built from it.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mock/example.hpp"
#include "vars/memory_secret_store.hpp"

using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using kv::mock::HeaderPairs;
using kv::mock::MockResponse;
using kv::mock::TrafficSource;
using kv::model::Example;
using kv::model::When;

namespace {

Example example(std::string name, std::optional<When> when) {
    Example e;
    e.name = std::move(name);
    e.status = 200;
    e.when = std::move(when);
    return e;
}

TEST(MockExample, ChoiceByConditions) {
    const std::vector<Example> by_header{example("plain", std::nullopt),
                                         example("empty", When{{}, {{"X-Mode", "empty"}}})};
    const std::vector<Example> by_param{example("other", When{{{"page", "3"}}, {}}),
                                        example("page two", When{{{"page", "2"}}, {}}),
                                        example("always", When{})};
    const std::vector<Example> none_hold{example("first", When{{{"a", "1"}}, {}}),
                                         example("second", When{{}, {{"b", "2"}}})};
    const struct {
        const std::vector<Example>* examples;
        const char* target;
        HeaderPairs headers;
        const char* chosen;
    } cases[] = {
        {&by_header, "/x", {{"x-mode", "empty"}}, "empty"},
        {&by_header, "/x", {{"X-MODE", "empty"}}, "empty"},
        {&by_header, "/x", {{"x-mode", "other"}, {"x-mode", "empty"}}, "empty"},
        {&by_header, "/x", {{"x-mode", "empty"}, {"x-mode", "other"}}, "plain"},
        {&by_header, "/x", {{"x-mode", "EMPTY"}}, "plain"},
        {&by_header, "/x", {}, "plain"},
        {&by_header, "/x", {{"x-mode", "empty\x01"}}, "plain"},
        {&by_param, "/x?page=2", {}, "page two"},
        {&by_param, "/x?page=1&page=2", {}, "page two"},
        {&by_param, "/x?q=a+b&page=%32", {}, "page two"},
        {&by_param, "/x?page=02", {}, "always"},
        {&by_param, "/x?Page=2", {}, "always"},
        {&by_param, "/x", {}, "always"},
        {&by_param, "/x?page=3", {}, "other"},
        {&none_hold, "/x?a=2", {{"b", "1"}}, "first"},
    };
    for (const auto& c : cases) {
        const auto* chosen = kv::mock::choose_example(*c.examples, {c.target, c.headers});
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->name, c.chosen) << c.target << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(MockExample, AnswersFromTheChosenExample) {
    kv::model::VariableMap collection{{"host", std::string("h")}};
    const kv::vars::VariableScopes scopes{.collection = &collection};
    const kv::vars::MemorySecretStore secrets;
    const kv::mock::RouteParams params{{"id", "42"}};
    const HeaderPairs no_headers;

    const auto with = [](std::optional<Value> body, kv::model::StringMap headers = {}, std::uint16_t status = 200) {
        Example e = example("e", std::nullopt);
        e.body = std::move(body);
        e.headers = std::move(headers);
        e.status = status;
        return e;
    };
    const auto error = [](std::uint16_t status, const char* body) {
        return MockResponse{status, {{"content-type", "application/json"}}, body, {}, {}, {}, TrafficSource::error};
    };
    const Value nan_key = ValueMap{{Value(std::numeric_limits<double>::quiet_NaN()), Value(1)}};
    const Value list_key = ValueMap{{Value(std::string("ok")), ValueMap{{ValueList{Value(1)}, Value(1)}}}};
    const struct {
        std::vector<Example> examples;
        MockResponse expected;
    } cases[] = {
        {{}, {404, {{"content-type", "application/json"}}, R"({"code":"no_examples","message":"route has no examples"})",
              {}, {}, {}, TrafficSource::mock}},
        {{with(std::nullopt, {}, 204)}, {204, {}, "", {}, {}, {}, TrafficSource::mock}},
        {{with(Value("id {{id}}"), {{"X-Host", "{{host}}"}})},
         {200, {{"X-Host", "h"}, {"content-type", "text/plain"}}, "id 42", {}, {}, {}, TrafficSource::mock}},
        {{with(Value("<a/>"), {{"Content-Type", "application/xml"}})},
         {200, {{"Content-Type", "application/xml"}}, "<a/>", {}, {}, {}, TrafficSource::mock}},
        {{with(Value(ValueMap{{Value("z"), Value("{{id}}")}, {Value("a"), Value(ValueList{Value(1), Value(true)})},
                              {Value(true), Value()}}),
               {{"a-first", "1"}, {"x-last", "2"}}, 201)},
         {201, {{"a-first", "1"}, {"content-type", "application/json"}, {"x-last", "2"}},
          R"({"z":"42","a":[1,true],"true":null})", {}, {}, {}, TrafficSource::mock}},
        {{with(Value("{{random.int"), {}, 201)}, error(500, R"({"code":"var_unclosed","message":"placeholder '{{' without closing '}}'"})")},
        {{with(Value("fine"), {{"x", "{{nope}}"}}, 201)}, error(500, R"({"code":"var_not_found","message":"variable 'nope' is not defined"})")},
        {{with(nan_key)}, error(500, R"({"code":"mock_error","message":"cannot serialize example body to JSON"})")},
        {{with(list_key)}, error(500, R"({"code":"mock_error","message":"cannot serialize example body to JSON"})")},
        // Status and header texts pass unchecked; the sent response checks them.
        {{with(std::nullopt, {{"x", "a\nb"}}, 1000)}, {1000, {{"x", "a\nb"}}, "", {}, {}, {}, TrafficSource::mock}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        kv::mock::MockRoute route;
        route.examples = cases[i].examples;
        EXPECT_EQ(kv::mock::serve_example(route, {"/users/42", no_headers}, params, scopes, secrets), cases[i].expected)
            << "case " << i;
    }
}

// An answer from the parts prepared once is the answer built in full, byte for byte; the
// examples that cannot be cut at their templates are built in full every time.
TEST(MockExample, PreparedAnswersEqualFullBuild) {
    kv::model::VariableMap collection{{"host", std::string("h")}};
    const kv::vars::VariableScopes scopes{.collection = &collection};
    const kv::vars::MemorySecretStore secrets;
    const kv::mock::RouteParams params{{"id", "4\"2\\"}, {"n", "7"}};
    const HeaderPairs no_headers;
    const auto with = [](std::optional<Value> body, kv::model::StringMap headers = {}) {
        Example e = example("e", std::nullopt);
        e.body = std::move(body);
        e.headers = std::move(headers);
        return e;
    };
    const Value nested = ValueMap{{Value("a"), Value(ValueList{Value("{{n}}"), Value(1.5), Value("x{{id}}y")})},
                                  {Value("b"), Value(ValueMap{{Value("c"), Value("{{host}}")}, {Value("d"), Value()}})},
                                  {Value(std::uint64_t{3}), Value("plain")}};
    const Value tagged = ValueMap{{Value("t"), Value(kv::base::Tagged{"keep", std::make_shared<const Value>("{{id}}")})},
                                  {Value("v"), Value("{{id}}")}};
    const struct {
        const char* name;
        Example example;
        bool prepared;
    } cases[] = {
        {"no body", with(std::nullopt, {{"X-A", "1"}}), true},
        {"fixed JSON", with(Value(ValueMap{{Value("ok"), Value(true)}}), {{"Content-Type", "application/vnd+json"}}), true},
        {"nested JSON templates", with(nested, {{"x-z", "z"}, {"X-A", "a"}}), true},
        {"tagged value kept as written", with(tagged), true},
        {"text template", with(Value("id={{id}} n={{ n }}")), true},
        {"text without template", with(Value("hello")), true},
        {"failing template in JSON", with(Value(ValueList{Value("{{n}}"), Value("{{missing}}")})), true},
        {"unclosed in text", with(Value("a {{id")), true},
        {"unwritable key", with(Value(ValueMap{{Value(std::numeric_limits<double>::infinity()), Value("{{id}}")}})), false},
        {"header template", with(Value("x"), {{"X-Id", "{{id}}"}}), false},
        {"key template", with(Value(ValueMap{{Value("{{n}}"), Value(1)}})), false},
        {"repeated key drops a template", with(Value(ValueMap{{Value("k"), Value("{{id}}")}, {Value("k"), Value(1)}})), false},
        {"repeated key keeps its place", with(Value(ValueMap{{Value("k"), Value(1)}, {Value("j"), Value("{{n}}")},
                                                             {Value("k"), Value("{{id}}")}})), false},
        {"body holding the slot mark", with(Value(ValueList{Value("kv~slot~0~"), Value("{{id}}")})), false},
    };
    for (const auto& c : cases) {
        kv::mock::MockRoute full;
        full.examples = {c.example};
        kv::mock::MockRoute prepared = full;
        kv::mock::prepare_example_answers(prepared);
        ASSERT_EQ(prepared.prepared.size(), 1u) << c.name;
        EXPECT_EQ(prepared.prepared[0].ready, c.prepared) << c.name;
        EXPECT_EQ(kv::mock::serve_example(prepared, {"/users/42", no_headers}, params, scopes, secrets),
                  kv::mock::serve_example(full, {"/users/42", no_headers}, params, scopes, secrets))
            << c.name;
    }
}

}  // namespace
