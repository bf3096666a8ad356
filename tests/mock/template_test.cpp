// The placeholders of example answers: tokens, path parameters, variables and secrets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "base/app_error.hpp"
#include "mock/fake_names.hpp"
#include "mock/template.hpp"
#include "vars/memory_secret_store.hpp"

using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using kv::mock::RouteParams;
using kv::model::VariableSecret;

namespace {

// Inputs shared by the tests, with names that collide on purpose to show which source wins.
// `scopes` points into the two maps above it, so they must stay declared first, and a copied
// Fixture would still point into the original.
struct Fixture {
    // `host` is also in the collection, and the environment's value must win. `token` refers to a
    // stored secret, `gone` to a key the store does not have.
    kv::model::VariableMap environment{{"host", std::string("env-host")}, {"token", VariableSecret{"k1"}},
                                       {"gone", VariableSecret{"missing"}}};
    // `id` loses to the path parameter 42. `nested` holds placeholder text as its value, and
    // `Faker.UUID` differs from the generated token only in case.
    kv::model::VariableMap collection{{"host", std::string("col-host")},   {"id", std::string("var-id")},
                                      {"nested", std::string("{{host}}")}, {"Faker.UUID", std::string("shadow")}};
    kv::vars::VariableScopes scopes{.environment = &environment, .collection = &collection};
    kv::vars::MemorySecretStore secrets{{{"k1", "s3cret"}}};
    // `now` has the same name as a generated token, which must hide it.
    RouteParams params{{"id", "42"}, {"now", "param-now"}};

    kv::base::Result<std::string> render(std::string_view text) const {
        return kv::mock::render_mock_template(text, params, scopes, secrets);
    }
};

// The rows show that `{{id}}` takes the path parameter before the variable, and that an inserted
// value is not rendered again: `{{nested}}` gives the literal text `{{host}}`. Names are
// case-sensitive, so `faker.Uuid` is neither a token nor a variable. A stray `}}` is plain text,
// but an unclosed `{{` fails the whole text, even after a placeholder that resolved.
TEST(MockTemplate, PlaceholdersByTheFirstRuleThatApplies) {
    const Fixture f;
    // An expected text, or "!" followed by the error code and message.
    const struct { const char* text; const char* expected; } cases[] = {
        {"plain { } }} text", "plain { } }} text"},
        {"/users/{{id}}", "/users/42"},
        {"{{ id }}-{{id}}", "42-42"},
        {"{{host}}", "env-host"},
        {"{{nested}}", "{{host}}"},
        {"Bearer {{token}}", "Bearer s3cret"},
        {"{{Faker.UUID}}", "shadow"},
        {"{{gone}}", "!secret_not_found: no secret stored for 'missing'"},
        {"a {{ nope }} b", "!var_not_found: variable 'nope' is not defined"},
        {"{{faker.Uuid}}", "!var_not_found: variable 'faker.Uuid' is not defined"},
        {"{{random.int", "!var_unclosed: placeholder '{{' without closing '}}'"},
        {"{{id}} {{", "!var_unclosed: placeholder '{{' without closing '}}'"},
    };
    for (const auto& c : cases) {
        const auto got = f.render(c.text);
        const std::string shown = got ? *got : "!" + got.error().code + ": " + got.error().message;
        EXPECT_EQ(shown, c.expected) << c.text;
    }
}

TEST(MockTemplate, GeneratedTokensAreDrawnForEachPlaceholder) {
    const Fixture f;
    const auto uuids = f.render("{{ faker.uuid }} {{faker.uuid}}");
    ASSERT_TRUE(uuids);
    // The fixed 4 is the version digit of a random UUID, and `[89ab]` its variant digit.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // A UUID has 32 hex digits and 4 hyphens, so the first fills positions 0 to 35, the space is
    // at 36 and the second starts at 37.
    const std::string first = uuids->substr(0, 36), second = uuids->substr(37);
    EXPECT_TRUE(std::regex_match(first, uuid) && std::regex_match(second, uuid)) << *uuids;
    EXPECT_NE(first, second);

    // The token hides the path parameter of the same name.
    const auto now = f.render("{{now}}");
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::regex_match(*now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"))) << *now;

    // Allows no leading zero and at most seven digits, so `stoul` below cannot overflow. The upper
    // limit of 1,000,000 is itself allowed.
    const std::regex decimal("0|[1-9][0-9]{0,6}");
    // The value is random, so one draw could miss a bad form; the first bad one ends the test.
    for (int i = 0; i < 200; ++i) {
        const auto n = f.render("{{random.int}}");
        ASSERT_TRUE(n);
        ASSERT_TRUE(std::regex_match(*n, decimal) && std::stoul(*n) <= 1'000'000) << *n;
    }
}

// Fake names and addresses have the forms the lists allow, and the lists their stated kinds.
TEST(MockTemplate, FakeNamesAndAddresses) {
    using kv::mock::fake_first_names;
    using kv::mock::fake_last_names;
    using kv::mock::fake_words;
    // `adjacent_find` sees only neighbouring duplicates, so it proves the names unique only
    // together with the sorted check.
    EXPECT_TRUE(std::ranges::is_sorted(fake_first_names) && std::ranges::adjacent_find(fake_first_names) == fake_first_names.end());
    // One compiled pattern for every name: compiling it takes far longer than a match (a second of
    // the sanitizer build's CPU when it was compiled for each name).
    const std::regex first_name("[A-Z][A-Za-z]{1,10}");
    EXPECT_TRUE(std::ranges::all_of(fake_first_names, [&](std::string_view n) { return std::regex_match(std::string(n), first_name); }));
    // This list need not be sorted, so uniqueness is checked by comparing the size of a set with
    // that of the list.
    EXPECT_EQ(std::set(fake_last_names.begin(), fake_last_names.end()).size(), fake_last_names.size());
    EXPECT_EQ(std::ranges::count_if(fake_last_names, [](std::string_view n) { return n.find('\'') != n.npos; }), 7);
    EXPECT_EQ(std::set(fake_words.begin(), fake_words.end()).size(), 182u);

    const Fixture f;
    const std::set<std::string> first(fake_first_names.begin(), fake_first_names.end());
    const std::set<std::string> last(fake_last_names.begin(), fake_last_names.end());
    // A lowercase word, then at most one ending: a dot and a word, an underscore and a word, or
    // one to three digits. `ann.lee` and `ann42` fit, `ann.lee42` does not.
    const std::regex email(R"(([a-z]+)(\.[a-z]+|_[a-z]+|[0-9]{1,3})?@(gmail\.com|yahoo\.com|hotmail\.com))");
    for (int i = 0; i < 300; ++i) {
        const auto name = f.render("{{faker.name}}");
        ASSERT_TRUE(name);
        // First names contain only letters, so the first space ends the first name and everything
        // after it must be a listed last name.
        const std::size_t space = name->find(' ');
        ASSERT_NE(space, std::string::npos) << *name;
        EXPECT_TRUE(first.contains(name->substr(0, space)) && last.contains(name->substr(space + 1))) << *name;

        const auto address = f.render("{{ faker.email }}");
        ASSERT_TRUE(address);
        EXPECT_TRUE(std::regex_match(*address, email)) << *address;
    }
}

TEST(MockTemplate, BodiesRenderTheirStringsAndKeepTheirShape) {
    const Fixture f;
    // A tagged value must come back untouched, with the `{{id}}` inside it still unrendered.
    const Value tagged = kv::base::Tagged{"raw", std::make_shared<const Value>("{{id}}")};
    // Keys are rendered too: `{{id}}` becomes 42 and then collides with the literal key 42 further
    // down.
    const Value body = ValueMap{
        {Value(std::string("id")), Value(std::string("{{id}}"))},
        {Value(std::string("{{id}}")), Value(std::uint64_t{1})},
        {Value(std::string("list")), ValueList{Value(std::string("{{host}}")), Value(true), Value()}},
        {Value(std::string("42")), Value(std::string("later"))},
        {Value(std::string("tag")), tagged},
    };
    // The colliding keys leave one entry, written where the first stood but with the later value,
    // so the number 1 is gone. The boolean and the null pass through unchanged.
    const Value expected = ValueMap{
        {Value(std::string("id")), Value(std::string("42"))},
        {Value(std::string("42")), Value(std::string("later"))},
        {Value(std::string("list")), ValueList{Value(std::string("env-host")), Value(true), Value()}},
        {Value(std::string("tag")), tagged},
    };
    const auto rendered = kv::mock::render_body_templates(body, f.params, f.scopes, f.secrets);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, expected);

    // The first element renders without trouble, yet one undefined variable makes the whole body
    // fail instead of giving a partial result.
    const Value broken = ValueList{Value(std::string("ok")), Value(std::string("{{missing}}"))};
    const auto failed = kv::mock::render_body_templates(broken, f.params, f.scopes, f.secrets);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "var_not_found");
}

}  // namespace
