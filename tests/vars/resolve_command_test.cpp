// Resolution and captures through the program: the hidden commands test_resolve_request and
// test_captures of a headless `kelvanore --bridge` session.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "vars/template_cases.hpp"

using json = nlohmann::json;
using kv::test::Expect;
using kv::test::Sandbox;
using kv::test::Scope;

namespace {

// Runs the calls in one bridge session and gives each reply line by the call's index.
std::vector<json> run_calls(const Sandbox& box, const std::vector<std::pair<std::string, json>>& calls,
                            kv::test::Environment extra = {}) {
    // Each call becomes one line of JSON with its index as id, and the whole session's input is
    // built before the program starts.
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        input += json{{"id", i}, {"cmd", calls[i].first}, {"args", calls[i].second}}.dump() + "\n";
    }
    // Set last, so it holds whatever the caller passed in `extra`.
    extra["KELVANORE_TEST_COMMANDS"] = "1";
    auto result = box.bridge(input, extra);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Replies are placed by id, so their order in the output does not matter. A call that got no
    // reply leaves a null in its slot, and at() throws on an id that was never sent.
    std::vector<json> replies(calls.size());
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        json reply = json::parse(line);
        // Lines without an id answer no call and are skipped.
        if (!reply.contains("id")) continue;
        const auto id = reply.at("id").get<std::size_t>();
        replies.at(id) = std::move(reply);
    }
    return replies;
}

json request_with_url(const std::string& url) { return {{"name", "r"}, {"method", "GET"}, {"url", url}}; }

// These are the argument names test_resolve_request expects for each scope. The return after the
// switch is reached for no listed scope; without a default, compilers can warn when a new scope is
// not handled.
const char* scope_key(Scope s) {
    switch (s) {
        case Scope::runtime: return "runtime";
        case Scope::environment: return "environment";
        case Scope::collection: return "collection";
        case Scope::globals: return "globals";
    }
    return "";
}

// The detail is written out as null when there is none, because json equality tells a null member
// from a missing one.
json resolve_app_error(const std::string& code, const std::string& message, const json& detail = nullptr) {
    return {{"code", code}, {"message", message}, {"detail", detail}};
}

}  // namespace

TEST(ResolveCommand, TemplateCasesHoldThroughTheProgram) {
    Sandbox box;
    const auto cases = kv::test::template_cases();
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& c : cases) {
        // The empty `secrets` object matters: once it is given, secrets are looked up in it and
        // the credential store is left alone.
        json args{{"request", request_with_url(c.text)}, {"secrets", json::object()}};
        // Indexing creates the scope's object at its first variable, so a scope without variables
        // is missing from the arguments altogether.
        for (const auto& v : c.variables) args[scope_key(v.scope)][v.name] = v.value;
        calls.emplace_back("test_resolve_request", std::move(args));
    }
    // The calls were added in the order of the cases, so replies[i] belongs to cases[i].
    const auto replies = run_calls(box, calls);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const json& reply = replies[i];
        SCOPED_TRACE(c.text);
        switch (c.expect) {
            case Expect::text:
                ASSERT_TRUE(reply.contains("ok")) << reply;
                EXPECT_EQ(reply.at("ok").at("url"), c.result);
                break;
            case Expect::error:
                // value() gives null when there is no "err", so a call that wrongly succeeded
                // fails the comparison and does not throw.
                EXPECT_EQ(reply.value("err", json()), resolve_app_error(c.result, c.message)) << reply;
                break;
            case Expect::uuid:
                ASSERT_TRUE(reply.contains("ok")) << reply;
                EXPECT_TRUE(kv::test::is_uuid_v4(reply.at("ok").at("url").get<std::string>())) << reply;
                break;
            case Expect::two_uuids: {
                ASSERT_TRUE(reply.contains("ok")) << reply;
                const std::string url = reply.at("ok").at("url");
                // Two UUIDs of 36 characters and one separator: the first covers 0 to 35, the
                // separator sits at 36 and the second starts at 37.
                ASSERT_EQ(url.size(), 73u);
                EXPECT_TRUE(kv::test::is_uuid_v4(url.substr(0, 36)) && kv::test::is_uuid_v4(url.substr(37)));
                // Each occurrence in one text must draw its own value; a value kept for the whole
                // request would give two equal halves.
                EXPECT_NE(url.substr(0, 36), url.substr(37));
                break;
            }
        }
    }
}

TEST(ResolveCommand, RepliesWithTheResolvedRequestInTheRequestFormOrTheFirstError) {
    Sandbox box;
    // Mixes parts that get resolved with parts that must not be: templates in the name and in a
    // header name, a form row naming an undefined variable, and fields the reply leaves out.
    const json request = {
        {"name", "{{n}}"},
        {"notes", "not copied"},
        {"method", "POST"},
        {"url", "{{base}}/a?x={{$randomInt}}"},
        {"headers", {{"{{h}}", "{{token}}"}}},
        {"auth", {{"type", "basic"}, {"username", "{{user}}"}, {"password", "{{token}}"}}},
        {"params", {{"q", "{{user}}"}}},
        {"body", "a={{user}}&b=2"},
        {"body_mode", "urlencoded"},
        {"form_data", {{{"name", "ignored"}, {"value", "{{nope}}"}}}},
        {"examples", {{{"name", "e"}, {"status", 200}}}},
        {"capture", {{"c", "$.id"}}},
    };
    const json env = {{"base", "https://api"}, {"user", "ada"}, {"token", {{"keychain", "svc/token"}}}};
    // Passed as the runtime scope, where its token hides the one from the environment. The lookup
    // then goes for svc/other, which has no secret, though the environment's own token is also
    // there.
    const json no_key = {{"token", {{"keychain", "svc/other"}}}};
    const auto replies = run_calls(
        box, {
                 {"test_resolve_request", {{"request", request}, {"environment", env}, {"secrets", {{"svc/token", "T0k"}}}}},
                 {"test_resolve_request",
                  {{"request", request}, {"runtime", no_key}, {"environment", env}, {"secrets", json::object()}}},
                 {"test_resolve_request", {{"request", request}, {"secrets", json::object()}}},
                 {"test_resolve_request", {{"request", {{"name", "r"}}}}},
                 {"test_resolve_request", {{"request", request}, {"globals", {{"a", 1}}}}},
             });

    const json& ok = replies[0].at("ok");
    const std::string url = ok.at("url");
    ASSERT_TRUE(url.starts_with("https://api/a?x=")) << url;
    const int n = std::stoi(url.substr(16));
    EXPECT_TRUE(n >= 0 && n <= 1000);
    // Name and header names keep their templates, while values are resolved. The urlencoded body
    // moves into form_data as rows, a=ada and b=2, and replaces the row given there, so its
    // undefined {{nope}} causes no error. The url is taken from the reply because it holds a
    // random number.
    EXPECT_EQ(ok, (json{{"name", "{{n}}"},
                        {"method", "POST"},
                        {"url", url},
                        {"headers", {{"{{h}}", "T0k"}}},
                        {"auth", {{"type", "basic"}, {"username", "ada"}, {"password", "T0k"}}},
                        {"params", {{"q", "ada"}}},
                        {"body", nullptr},
                        {"body_mode", "urlencoded"},
                        {"form_data", {{{"name", "a"}, {"value", "ada"}}, {{"name", "b"}, {"value", "2"}}}},
                        {"examples", json::array()}}));

    EXPECT_EQ(replies[1].at("err"), resolve_app_error("secret_not_found", "no secret stored for 'svc/other'"));
    // Token and user are undefined as well, but the url's variable is the one reported.
    EXPECT_EQ(replies[2].at("err"), resolve_app_error("var_not_found", "variable 'base' is not defined"));
    // Arguments that do not fit are refused with a plain string, not with the object of code,
    // message and detail used above.
    EXPECT_EQ(replies[3].at("err"), "invalid args `request` for command `test_resolve_request`: missing field `method`");
    EXPECT_EQ(replies[4].at("err"),
              "invalid args `globals` for command `test_resolve_request`: data did not match any variant of "
              "untagged enum VariableValue");
}

TEST(ResolveCommand, WithoutSecretsGivenTheCredentialStoreIsAskedAndItsErrorPassesUnchanged) {
    Sandbox box;
    const json request = request_with_url("{{token}}");
    // Neither call passes `secrets`, so a keychain reference goes to the real store. The bus
    // address names a socket that does not exist in the fresh sandbox, which makes the store fail
    // on any machine, with or without a keyring running.
    const auto replies =
        run_calls(box,
                  {{"test_resolve_request", {{"request", request}, {"collection", {{"token", {{"keychain", "k"}}}}}}},
                   {"test_resolve_request", {{"request", request}, {"collection", {{"token", "plain"}}}}}},
                  {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (box.root() / "no-bus").string()}});
    const json& err = replies[0].value("err", json());
    ASSERT_TRUE(err.is_object()) << replies[0];
    EXPECT_EQ(err.at("code"), "keychain_error");
    EXPECT_EQ(err.at("message"), "cannot build keychain entry");
    EXPECT_EQ(replies[1].at("ok").at("url"), "plain") << "the store is only asked for a secret";
}

TEST(CapturesCommand, RepliesWithTheCapturedValues) {
    Sandbox box;
    // The header pairs need json::array: a braced list of two-string lists would turn into an
    // object, which cannot hold pairs in order.
    const auto replies = run_calls(
        box, {
                 {"test_captures",
                  {{"captures", {{"id", "$.items[1].id"}, {"type", " header:content-type "}, {"none", "$.x"}}},
                   {"headers", json::array({json::array({"Content-Type", "application/json"}), json::array({"content-type", "second"})})},
                   {"body", R"({"items":[{"id":1},{"id":"two"}]})"}}},
                 {"test_captures", {{"captures", json::object()}, {"headers", json::array({json::array({"a"})})}, {"body", ""}}},
             });
    // Indexes count from 0, so items[1] is the second item. The header is found despite its case
    // and the spaces around the source, the first of two equal headers wins, and the source is
    // repeated untrimmed. A path that matches nothing gives null. The entries come in name order,
    // as json objects sort their keys.
    EXPECT_EQ(replies[0].at("ok"), json::parse(R"([{"name":"id","source":"$.items[1].id","value":"two"},
        {"name":"none","source":"$.x","value":null},
        {"name":"type","source":" header:content-type ","value":"application/json"}])"));
    // A header with one element is no pair. Only the start of the message is compared, as the rest
    // is the wording of the parser.
    EXPECT_TRUE(replies[1].at("err").get<std::string>().starts_with("invalid args `headers` for command `test_captures`: "))
        << replies[1];
}
