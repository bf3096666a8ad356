// Placeholders filled from the scopes, dynamic values and secrets; whole requests resolved in
// their fixed order.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "base/value.hpp"
#include "model/request.hpp"
#include "vars/memory_secret_store.hpp"
#include "vars/resolve.hpp"
#include "vars/resolve_request.hpp"
#include "vars/template_cases.hpp"

using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using kv::model::VariableMap;
using kv::model::VariableSecret;
using kv::test::Expect;
using kv::test::Scope;
using kv::vars::MemorySecretStore;
using kv::vars::VariableScopes;

namespace {

// The maps of one case: those named by a variable are present, the others absent.
struct Maps {
    // An empty optional stands for a scope that is absent, which is not the same as a scope that
    // is present but holds no variables.
    std::optional<VariableMap> runtime, environment, collection, globals;

    // The nested conditional yields a reference to one of the four optionals, so the lines after
    // it change the member itself and not a copy. Variables of one scope share a map, and a name
    // given twice in a scope keeps its last value.
    explicit Maps(const std::vector<kv::test::ScopedVariable>& variables) {
        for (const auto& v : variables) {
            auto& map = v.scope == Scope::runtime       ? runtime
                        : v.scope == Scope::environment ? environment
                        : v.scope == Scope::collection  ? collection
                                                        : globals;
            // The map is created by the first variable that names its scope. A case without
            // variables therefore leaves all four absent.
            if (!map) map.emplace();
            (*map)[v.name] = v.value;
        }
    }
    // The result points into this object, so the Maps must outlive it; the test below keeps one in
    // a local variable for that reason. An absent map becomes a null pointer.
    VariableScopes scopes() const {
        auto p = [](const std::optional<VariableMap>& m) { return m ? &*m : nullptr; };
        return {p(runtime), p(environment), p(collection), p(globals)};
    }
};

// An empty store for tests that expect no secret to be needed. It is also the default argument of
// resolve() further down.
const MemorySecretStore resolve_no_secrets;

using SecretPairs = std::vector<std::pair<std::string, kv::vars::SecretValue>>;

}  // namespace

// Runs the shared table against resolve_template directly. The trace prints the text of a failing
// case, since the cases have no names of their own.
TEST(ResolveTemplate, CasesOfTheScopesDepthAndDynamicNames) {
    for (const auto& c : kv::test::template_cases()) {
        SCOPED_TRACE(c.text);
        const Maps maps(c.variables);
        auto r = kv::vars::resolve_template(c.text, maps.scopes(), resolve_no_secrets);
        switch (c.expect) {
            case Expect::text:
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(*r, c.result);
                break;
            case Expect::error:
                ASSERT_FALSE(r) << *r;
                // For an error case the result field holds the expected code, and the whole error
                // is compared, message included.
                EXPECT_EQ(r.error(), kv::base::app_error_new(c.result, c.message));
                break;
            case Expect::uuid:
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_TRUE(kv::test::is_uuid_v4(*r)) << *r;
                break;
            case Expect::two_uuids:
                ASSERT_TRUE(r) << r.error().message;
                // Two identifiers of 36 characters and the hyphen between them make 73, so the
                // hyphen sits at index 36 and the second identifier starts at 37.
                ASSERT_EQ(r->size(), 73u) << *r;
                EXPECT_TRUE(kv::test::is_uuid_v4(r->substr(0, 36))) << *r;
                EXPECT_EQ((*r)[36], '-');
                EXPECT_TRUE(kv::test::is_uuid_v4(r->substr(37))) << *r;
                // Both placeholders have the same name, so equal halves would mean that one
                // generated value was reused for the whole text.
                EXPECT_NE(r->substr(0, 36), r->substr(37));
                break;
        }
    }
}

// A variable may hold the key of a secret instead of a text. Resolution then takes two steps: the
// scopes give the key, and the store gives the text.
TEST(ResolveTemplate, SecretsAreReadByKeyInsertedLiterallyAndNamedByKeyWhenMissing) {
    const VariableMap env{{"token", VariableSecret{"api/token"}},
                          {"gone", VariableSecret{"no-such-key"}},
                          {"braces", VariableSecret{"tricky"}},
                          {"x", std::string("never")}};
    // The explicit length 6 keeps the zero byte inside the string; built from the literal alone it
    // would end after "s3cr". With the 7 characters of "Bearer " the expected result below has 13.
    const MemorySecretStore store(SecretPairs{{"api/token", std::string("s3cr\0t", 6)}, {"tricky", "{{x}}"}});
    const VariableScopes scopes{nullptr, &env, nullptr, nullptr};

    auto r = kv::vars::resolve_template("Bearer {{token}}", scopes, store);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::string("Bearer s3cr\0t", 13)) << "the secret keeps its full length";

    // The environment does define x, so a second pass over the inserted secret would give
    // "[never]" instead.
    r = kv::vars::resolve_template("[{{braces}}]", scopes, store);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[{{x}}]") << "a secret's text is never searched for placeholders";

    // The first placeholder can be filled, yet the call as a whole fails and returns no partial
    // text. The message names the key "no-such-key" and not the variable "gone".
    r = kv::vars::resolve_template("{{token}} {{gone}}", scopes, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kv::base::app_error_new("secret_not_found", "no secret stored for 'no-such-key'"));
}

// Null scopes between the runtime and global maps are stepped over, and a name found in both comes
// from the runtime map. The lookup returns a pointer to the value, or null when no map has the
// name.
TEST(LookupVariable, WalksThePresentMapsInPrecedenceOrder) {
    const VariableMap runtime{{"r", std::string("1")}};
    const VariableMap globals{{"r", std::string("g")}, {"g", VariableSecret{"k"}}, {" g", std::string("spaced")}};
    const VariableScopes scopes{&runtime, nullptr, nullptr, &globals};
    ASSERT_NE(kv::vars::lookup_variable(scopes, "r"), nullptr);
    EXPECT_EQ(*kv::vars::lookup_variable(scopes, "r"), kv::model::VariableValue(std::string("1")));
    EXPECT_EQ(*kv::vars::lookup_variable(scopes, "g"), kv::model::VariableValue(VariableSecret{"k"}));
    // Trimming belongs to the template step, where "{{ host }}" finds "host". The lookup takes the
    // name exactly as given, so " g" and "g" are different variables.
    EXPECT_EQ(*kv::vars::lookup_variable(scopes, " g"), kv::model::VariableValue(std::string("spaced")))
        << "map keys are not trimmed";
    EXPECT_EQ(kv::vars::lookup_variable(scopes, "G"), nullptr);
    EXPECT_EQ(kv::vars::lookup_variable(VariableScopes{}, "r"), nullptr);
}

// ---- requests ------------------------------------------------------------------------------------

namespace {

using kv::model::Request;

// Puts the variables in the collection slot and leaves the other three scopes absent, as the
// request tests are about which texts are read and in what order, not about precedence.
kv::base::Result<kv::vars::ResolvedRequest> resolve(const Request& request, const VariableMap& vars,
                                                    const kv::vars::SecretStore& secrets = resolve_no_secrets) {
    return kv::vars::resolve_request(request, VariableScopes{nullptr, nullptr, &vars, nullptr}, secrets);
}

std::string not_defined(const std::string& name) { return "variable '" + name + "' is not defined"; }

}  // namespace

// Texts that must stay unread hold placeholders without a variable, such as {{undefined}} in the
// examples, capture and script. Reading one of them would turn the result into an error, so
// success itself shows that they were skipped.
TEST(ResolveRequest, FillsEveryTextButNamesAndCopiesTheRest) {
    Request r;
    r.name = "{{keep}} name";
    r.notes = "{{not read}}";
    r.method = kv::model::Method::put;
    r.url = "{{base}}/users/{{id}}";
    r.headers = {{"{{h}}", "{{id}}"}, {"Accept", "json"}};
    r.params = {{"{{p}}", "x{{id}}"}};
    r.auth = kv::model::ApiKeyAuth{"{{keyName}}", "{{secret}}", kv::model::ApiKeyLocation::query};
    // Keys of a body mapping are filled as well as its values: "{{k}}" becomes "id". Numbers,
    // booleans and null pass through unchanged, and the text under a tag keeps its placeholder.
    r.body = Value{ValueMap{{"{{k}}", "v"}, {"n", "{{num}}"}, {"list", ValueList{"{{id}}", 5, true, nullptr}},
                            {"tag", Value{kv::base::Tagged{"t", std::make_shared<const Value>("{{id}}")}}}}};
    r.body_mode = kv::model::BodyMode::formdata;
    // Unlike headers and params, form parts have their names filled too, along with the value and
    // the content type. A part without a content type stays without one.
    r.form_data = {{"{{id}}", "/tmp/{{id}}.bin", kv::model::FormDataKind::file, "{{ct}}"},
                   {"plain", "{{id}}", kv::model::FormDataKind::text, std::nullopt}};
    r.examples = {{"e", 200, {}, Value{"{{undefined}}"}, std::nullopt}};
    r.capture = {{"c", "{{undefined}}"}};
    r.script.pre_request = "{{undefined}}";

    const VariableMap vars{{"base", std::string("https://h")}, {"id", std::string("7")},
                           {"keyName", std::string("X-Key")}, {"secret", VariableSecret{"k1"}},
                           {"k", std::string("id")},           {"num", std::string("42")},
                           {"ct", std::string("text/plain")}};
    const MemorySecretStore store(SecretPairs{{"k1", "hidden"}});
    auto out = resolve(r, vars, store);
    ASSERT_TRUE(out) << out.error().message;

    kv::vars::ResolvedRequest want;
    want.name = "{{keep}} name";
    want.method = kv::model::Method::put;
    want.url = "https://h/users/7";
    want.headers = {{"{{h}}", "7"}, {"Accept", "json"}};
    want.params = {{"{{p}}", "x7"}};
    want.auth = kv::model::ApiKeyAuth{"X-Key", "hidden", kv::model::ApiKeyLocation::query};
    want.body = Value{ValueMap{{"id", "v"}, {"n", "42"}, {"list", ValueList{"7", 5, true, nullptr}},
                               {"tag", Value{kv::base::Tagged{"t", std::make_shared<const Value>("{{id}}")}}}}};
    want.body_mode = kv::model::BodyMode::formdata;
    want.form_data = {{"7", "/tmp/7.bin", kv::model::FormDataKind::file, "text/plain"},
                      {"plain", "7", kv::model::FormDataKind::text, std::nullopt}};
    EXPECT_EQ(*out, want);
    // Index 1 is the pair "n", whose "{{num}}" was filled with "42".
    EXPECT_TRUE(out->body->as<ValueMap>()[1].second.is<std::string>()) << "a filled text that reads as 42 stays a string";
}

TEST(ResolveRequest, ReportsTheFirstBadTextInResolutionOrder) {
    // Every text names its own undefined variable; defining the one reported each time walks the
    // whole order: url, headers by name, auth fields, params by name, body, form parts.
    Request r;
    r.url = "{{u}}";
    // Listed as b, a but expected as h1, h2: the header named "a" is resolved first. The params z
    // and y below check the same for their own names.
    r.headers = {{"b", "{{h2}}"}, {"a", "{{h1}}"}};
    r.auth = kv::model::BasicAuth{"{{user}}", "{{pass}}"};
    r.params = {{"z", "{{p2}}"}, {"y", "{{p1}}"}};
    // Within a mapping the key comes before its value, so b2 is reported before b3.
    r.body = Value{ValueList{"{{b1}}", ValueMap{{"{{b2}}", "{{b3}}"}}}};
    r.body_mode = kv::model::BodyMode::raw;
    r.form_data = {{"{{f1}}", "{{f2}}", kv::model::FormDataKind::text, "{{f3}}"}, {"{{f4}}", "", {}, {}}};
    const std::vector<std::string> order{"u", "h1", "h2", "user", "pass", "p1", "p2",
                                         "b1", "b2", "b3", "f1", "f2", "f3", "f4"};
    VariableMap vars;
    // Each round must fail on exactly the next name, which is then defined so that the following
    // round gets one text further. After the 14 rounds nothing is undefined and the call succeeds.
    for (const std::string& name : order) {
        auto out = resolve(r, vars);
        ASSERT_FALSE(out) << "expected " << name;
        EXPECT_EQ(out.error(), kv::base::app_error_new("var_not_found", not_defined(name)));
        vars[name] = std::string("ok");
    }
    EXPECT_TRUE(resolve(r, vars));

    Request bearer;
    // The variable t is defined, so resolution passes the first placeholder and stops at the
    // second, which has no closing braces.
    bearer.auth = kv::model::BearerAuth{"{{t}} {{x"};
    auto out = resolve(bearer, {{"t", std::string("1")}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "var_unclosed");
}

// The body is cut at "&" and line breaks, blank pieces are dropped, and the rest are trimmed and
// split at their first "=". So " a = 1 " gives the name "a " and the value " 1", "flag" gets an
// empty value, and "k==e" gives "k" and "=e".
TEST(ResolveRequest, UrlencodedBodyIsSplitBeforeFillingAndReplacesTheFormParts) {
    Request r;
    r.body_mode = kv::model::BodyMode::urlencoded;
    r.body = Value{"a=1&b={{x}}\r\nc=3&&   \n a = 1 &flag\n=v&k==e"};
    // This part's name could not be resolved, so success shows that the request's own form parts
    // are not read in this mode.
    r.form_data = {{"{{undefined}}", "", {}, {}}};
    // The value contains "&" and "=" and ends in a space. Filling before the split would cut it
    // into two parts and lose the space; here it stays whole as the value of b.
    auto out = resolve(r, {{"x", std::string("p&q=r ")}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(out->body);
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& p : out->form_data) {
        EXPECT_EQ(p.kind, kv::model::FormDataKind::text);
        EXPECT_FALSE(p.content_type);
        parts.emplace_back(p.name, p.value);
    }
    const std::vector<std::pair<std::string, std::string>> want{
        {"a", "1"}, {"b", "p&q=r "}, {"c", "3"}, {"a ", " 1"}, {"flag", ""}, {"", "v"}, {"k", "=e"}};
    EXPECT_EQ(parts, want);

    // A placeholder in a part's name or value is still filled, and still reported.
    r.body = Value{"{{n}}={{missing}}"};
    out = resolve(r, {{"n", std::string("name")}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, not_defined("missing"));
}

// A text is split into pieces and a mapping gives one pair per entry, while other kinds and an
// absent body give no pairs.
TEST(UrlencodedPairs, FollowTheKindOfTheBody) {
    using kv::vars::urlencoded_pairs;
    using Pairs = std::vector<kv::vars::NameValue>;
    EXPECT_EQ(urlencoded_pairs(std::nullopt), Pairs{});
    EXPECT_EQ(urlencoded_pairs(Value{5}), Pairs{});
    EXPECT_EQ(urlencoded_pairs(Value{ValueList{"a=1"}}), Pairs{});
    EXPECT_EQ(urlencoded_pairs(Value{nullptr}), Pairs{});
    EXPECT_EQ(urlencoded_pairs(Value{""}), Pairs{});
    EXPECT_EQ(urlencoded_pairs(Value{"\u00a0x=1\u3000\n"}), (Pairs{{"x", "1"}})) << "pieces trim Unicode white space";
    // Keys and values are turned into text: true becomes "true" and null becomes the empty string.
    // Nested lists and mappings are written as YAML, as in "- x" and "k: v".
    EXPECT_EQ(urlencoded_pairs(Value{ValueMap{{"a", 1}, {"b", nullptr}, {"c", ValueList{"x"}}, {true, 2.5},
                                              {"m", ValueMap{{"k", "v"}}}}}),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "- x"}, {"true", "2.5"}, {"m", "k: v"}}));
}

// Two different keys may become the same once filled. The merged entry keeps the place of the
// first and the value of the last, so id stays before x but holds 2.
TEST(ResolveYamlValue, KeysThatResolveEqualMergeIntoTheFirstPosition) {
    const VariableMap vars{{"a", std::string("id")}, {"b", std::string("id")}};
    const VariableScopes scopes{nullptr, nullptr, &vars, nullptr};
    auto out = kv::vars::resolve_yaml_value(Value{ValueMap{{"{{a}}", 1}, {"x", 0}, {"{{b}}", 2}}}, scopes, resolve_no_secrets);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Value{ValueMap{{"id", 2}, {"x", 0}}}));

    // Large mappings find repeated keys through an index: the same result.
    ValueMap big;
    ValueMap want;
    // Forty distinct plain keys come first. The four entries added afterwards bring only two new
    // keys, "id" and "kid", so 44 entries resolve to 42.
    for (int i = 0; i < 40; ++i) {
        big.emplace_back("k" + std::to_string(i), i);
        want.emplace_back("k" + std::to_string(i), i);
    }
    big.emplace_back("{{a}}", 1);
    big.emplace_back("{{b}}", 2);
    big.emplace_back("k{{ a }}", "x");  // "kid" is new
    // Repeats a key from the loop: entry 3 takes the new value without moving to the end.
    big.emplace_back("k3", "again");
    want.emplace_back("id", 2);
    want.emplace_back("kid", "x");
    want[3].second = Value{"again"};
    out = kv::vars::resolve_yaml_value(Value{big}, scopes, resolve_no_secrets);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, Value{want});
}

// A string is returned as it is, without quotes or trimming, and an empty value gives an empty
// text. Other kinds are written the way YAML shows them, so 1.0 keeps its decimal part.
TEST(YamlValueText, TextOfEachKind) {
    using kv::vars::yaml_value_text;
    EXPECT_EQ(yaml_value_text(Value{}), "");
    EXPECT_EQ(yaml_value_text(Value{" spaced "}), " spaced ");
    EXPECT_EQ(yaml_value_text(Value{5}), "5");
    EXPECT_EQ(yaml_value_text(Value{-5}), "-5");
    EXPECT_EQ(yaml_value_text(Value{true}), "true");
    EXPECT_EQ(yaml_value_text(Value{1.0}), "1.0");
    EXPECT_EQ(yaml_value_text(Value{ValueList{1, "a b"}}), "- 1\n- a b");
    EXPECT_EQ(yaml_value_text(Value{ValueMap{{"k", ValueList{}}}}), "k: []");
    EXPECT_EQ(yaml_value_text(Value{std::string("\xff")}), "\xff") << "a string is never written as YAML";
    // The same byte that passes through as a plain string is not valid UTF-8, so inside a list,
    // which has to be written as YAML, the result is an empty text rather than an error.
    EXPECT_EQ(yaml_value_text(Value{ValueList{std::string("\xff")}}), "") << "YAML that cannot be written";
}
