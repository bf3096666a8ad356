// Routes from saved request URLs and the matching of incoming methods and paths against them.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mock/route.hpp"
#include "vars/memory_secret_store.hpp"

using kv::mock::MockRoute;
using kv::mock::RouteParams;
using kv::model::Method;
using kv::model::Request;
using kv::model::RequestEntry;

namespace {

Request route_request(std::string url, Method method = Method::get, std::string name = "r") {
    Request r;
    r.name = std::move(name);
    r.url = std::move(url);
    r.method = method;
    return r;
}

// The segments as one text: literals as written, parameters as <name>, joined by "|".
std::string segments_text(const MockRoute& route) {
    std::string text;
    for (const auto& s : route.segments) {
        if (!text.empty()) text += '|';
        text += s.kind == kv::mock::RouteSegment::Kind::parameter ? "<" + s.text + ">" : s.text;
    }
    return text;
}

TEST(MockRoute, RoutePathOfRequestUrls) {
    const struct { const char* url; const char* path; } cases[] = {
        {"https://host/users/{{id}}?page=2", "/users/{{id}}"},
        {"https://host", "/"},
        {"https://host/", "/"},
        {"{{base_url}}/users", "/users"},
        {"{{base_url}}users", "/users"},
        {"{{base_url}}", "/"},
        {"{{base_url", "/{{base_url"},
        {"users/{{id}}#top", "/users/{{id}}"},
        {"host/users", "/host/users"},
        {"", "/"},
        {"?x=1", "/"},
        {"/a#b?c", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::mock::route_path(c.url), c.path) << c.url;
}

TEST(MockRoute, SegmentsOfRequestUrls) {
    const struct { const char* url; const char* segments; } cases[] = {
        {"https://host/users/", "users"},
        {"https://host//users//{{id}}", "users|<id>"},
        {"{{base_url}}/a/{{ id }}/{{}}", "a|<id>|<>"},
        {"/files/{{id}}.json/page{{n}}", "files|{{id}}.json|page{{n}}"},
        {"https://host", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segments_text(kv::mock::route_from_request(route_request(c.url))), c.segments) << c.url;
    }
}

TEST(MockRoute, MatchingTheWholePath) {
    const struct {
        const char* url;
        Method method;
        const char* path;
        std::optional<RouteParams> params;
    } cases[] = {
        {"https://host/users", Method::get, "/users", RouteParams{}},
        {"https://host/users/", Method::get, "/users", RouteParams{}},
        {"https://host/users", Method::get, "/users/", RouteParams{}},
        {"https://host/users", Method::get, "//users", RouteParams{}},
        {"https://host/users", Method::post, "/users", std::nullopt},
        {"https://host/users", Method::get, "/Users", std::nullopt},
        {"https://host", Method::get, "/", RouteParams{}},
        {"https://host", Method::get, "///", RouteParams{}},
        {"https://host", Method::get, "/x", std::nullopt},
        {"/users/{{id}}", Method::get, "/users/7", RouteParams{{"id", "7"}}},
        {"/users/{{id}}", Method::get, "/users%2F1", std::nullopt},
        {"/users/{{id}}", Method::get, "/users/a%2Fb", RouteParams{{"id", "a%2Fb"}}},
        {"/users/{{id}}", Method::get, "/users/7/x", std::nullopt},
        {"/users/{{ id }}", Method::get, "/users/7", RouteParams{{"id", "7"}}},
        {"/a/{{x}}/b/{{x}}", Method::get, "/a/1/b/2", RouteParams{{"x", "2"}}},
        {"/a/{{x}}/b/{{x}}", Method::get, "/a/1/c/2", std::nullopt},
        {"/f/{{id}}.json", Method::get, "/f/1.json", std::nullopt},
        {"/f/{{id}}.json", Method::get, "/f/{{id}}.json", RouteParams{}},
    };
    for (const auto& c : cases) {
        const auto route = kv::mock::route_from_request(route_request(c.url, Method::get));
        EXPECT_EQ(kv::mock::match_route(route, c.method, c.path), c.params) << c.url << " " << c.path;
    }
}

// Routes built in the session's scopes, then the handler's two passes over them.
TEST(MockRoute, BasePrefixesAndTheTwoPasses) {
    struct Case {
        const char* url;
        std::optional<std::string> base_url;  // the collection variable base_url, absent: undefined
        std::optional<std::string> upstream_path;
        std::vector<std::string> prefixes;
        const char* path;
        bool matches;
        RouteParams params;
        std::optional<std::string> remainder;
    };
    const Case cases[] = {
        {"{{base_url}}/users/{{id}}", "https://host/rest/", {}, {"/rest"}, "/rest/users/7", true, {{"id", "7"}}, "/users/7"},
        {"{{base_url}}/users/{{id}}", "https://host/rest/", {}, {"/rest"}, "/users/7", true, {{"id", "7"}}, "/users/7"},
        {"{{base_url}}/users/{{id}}", std::nullopt, {}, {}, "/users/7", true, {{"id", "7"}}, std::nullopt},
        {"{{base_url}}/users/{{id}}", std::nullopt, {}, {}, "/rest/users/7", false, {}, {}},
        {"{{base_url}}/users/{{id}}", "not a url", {}, {}, "/users/7", true, {{"id", "7"}}, std::nullopt},
        {"{{base_url}}/users", "https://host", {}, {""}, "/users", true, {}, "/users"},
        {"{{base_url}}/users", "https://host/", {}, {""}, "/users", true, {}, "/users"},
        {"/users", std::nullopt, "/api", {"/api"}, "/api/users", true, {}, "/users"},
        {"/users", std::nullopt, "/api", {"/api"}, "/users", true, {}, "/users"},
        {"/users", std::nullopt, "/api", {"/api"}, "/api2/users", false, {}, {}},
        {"https://host/users", std::nullopt, "/api", {}, "/api/users", false, {}, {}},
        {"{{base_url}}/users", "https://host/api", "/api", {"/api"}, "/api/users", true, {}, "/users"},
        {"{{base_url}}/users", "https://host/v1", "/api", {"/v1", "/api"}, "/api/users", true, {}, "/users"},
        {"{{base_url}}", "https://host/rest", {}, {"/rest"}, "/rest", true, {}, "/"},
        {"{{base_url}}/x", "https://host/rest", {}, {"/rest"}, "/rest", false, {}, {}},
    };
    const kv::vars::MemorySecretStore secrets;
    for (const auto& c : cases) {
        kv::model::VariableMap collection;
        if (c.base_url) collection.emplace("base_url", *c.base_url);
        const kv::vars::VariableScopes scopes{.collection = &collection};
        const std::vector<RequestEntry> entries{{"r.yaml", route_request(c.url)}};
        const auto routes = kv::mock::build_mock_routes(entries, scopes, secrets, c.upstream_path);
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].request_path, "r.yaml");
        EXPECT_EQ(routes[0].base_prefixes, c.prefixes) << c.url;
        const auto matches = kv::mock::match_routes(routes, Method::get, c.path);
        ASSERT_EQ(matches.size(), c.matches ? 1u : 0u) << c.url << " " << c.path;
        if (!c.matches) continue;
        EXPECT_EQ(matches[0].params, c.params) << c.url << " " << c.path;
        EXPECT_EQ(matches[0].remainder, c.remainder) << c.url << " " << c.path;
    }
}

TEST(MockRoute, RouteOrderDecidesAndThePrefixPassComesFirst) {
    kv::model::VariableMap collection{{"base_url", std::string("https://host/rest")}};
    const kv::vars::VariableScopes scopes{.collection = &collection};
    const kv::vars::MemorySecretStore secrets;
    Request passthrough = route_request("/users/{{id}}", Method::get, "whole");
    passthrough.mock = kv::model::RequestMock::passthrough;
    const std::vector<RequestEntry> entries{
        {"a.yaml", route_request("/users/{{id}}", Method::get, "by id")},
        {"b.yaml", route_request("/users/me", Method::get, "me")},
        {"c.yaml", route_request("{{base_url}}/users/me", Method::get, "prefixed")},
        {"d.yaml", route_request("/users/me", Method::post, "post")},
    };
    const auto routes = kv::mock::build_mock_routes(entries, scopes, secrets, std::nullopt);

    const auto indexes = [&](Method method, std::string_view path) {
        std::vector<std::size_t> found;
        for (const auto& m : kv::mock::match_routes(routes, method, path)) found.push_back(m.route_index);
        return found;
    };
    // Pass 1 finds all three GET routes: the first one, a parameter route, answers.
    EXPECT_EQ(indexes(Method::get, "/users/me"), (std::vector<std::size_t>{0, 1}));
    // Only the prefixed route matches through its prefix, so the whole-path routes are not tried.
    EXPECT_EQ(indexes(Method::get, "/rest/users/me"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(indexes(Method::post, "/users/me"), (std::vector<std::size_t>{3}));
    EXPECT_EQ(indexes(Method::delete_, "/users/me"), (std::vector<std::size_t>{}));

    EXPECT_EQ(kv::mock::route_from_request(passthrough).passthrough, true);
    EXPECT_EQ(routes[1].name, "me");
}

// Drafts change only which examples a loaded request answers with, and add requests that have
// no file yet after all saved ones.
TEST(MockRoute, DraftsLaidOverTheLoadedCollection) {
    const auto with_example = [](Request r, const char* example) {
        kv::model::Example made;
        made.name = example;
        made.status = 200;
        r.examples.push_back(std::move(made));
        return r;
    };
    kv::model::Collection collection;
    collection.requests = {{"a.yaml", with_example(route_request("/users", Method::get, "a"), "saved a")},
                           {"sub/b.yaml", route_request("/b", Method::get, "b")}};
    const auto draft = [](const char* path, Request r, bool has_file) {
        std::optional<std::vector<kv::model::Example>> saved;
        if (has_file) saved.emplace();
        return std::pair{std::filesystem::path(path), kv::mock::RecordingDraft{path, std::move(r), saved, 1}};
    };
    const kv::mock::DraftMap drafts{
        draft("a.yaml", with_example(route_request("/moved", Method::post, "renamed"), "recorded a"), true),
        draft("gone.yaml", route_request("/gone"), true),
        draft("new.yaml", with_example(route_request("/new", Method::put, "new"), "recorded new"), false),
        draft("sub//b.yaml", with_example(route_request("/b"), "recorded b"), true),
    };
    kv::mock::apply_mock_drafts(collection, drafts);

    const kv::vars::MemorySecretStore secrets;
    const auto routes = kv::mock::build_mock_routes(collection.requests, {}, secrets, std::nullopt);
    std::vector<std::string> shown;
    for (const auto& r : routes) {
        shown.push_back(r.request_path.string() + " " + r.name + " /" + segments_text(r) + " " +
                        (r.examples.empty() ? "-" : r.examples[0].name));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"a.yaml a /users recorded a", "sub/b.yaml b /b recorded b",
                                               "new.yaml new /new recorded new"}));
    EXPECT_EQ(routes[0].method, Method::get);
}

}  // namespace

TEST(MockRoute, IndexedMatchingEqualsTheFullScan) {
    kv::model::VariableMap vars{{"base_url", kv::model::VariableValue{std::string("https://api.test/v1")}}};
    kv::vars::VariableScopes scopes;
    scopes.collection = &vars;
    const kv::vars::MemorySecretStore secrets;
    std::vector<RequestEntry> requests;
    const char* urls[] = {"/users/{{id}}", "/users/me", "{{base_url}}/users/{{id}}", "https://h/users/7",
                          "/{{a}}/{{b}}", "/items/{{id}}/parts", "/", "{{base_url}}", "/v1/users/3", "/users/{{id}}"};
    for (std::size_t i = 0; i < std::size(urls); ++i) {
        requests.push_back({"r" + std::to_string(i) + ".yaml", route_request(urls[i], i == 3 ? Method::post : Method::get)});
    }
    const auto routes = kv::mock::build_mock_routes(requests, scopes, secrets, std::string("/rest"));
    const kv::mock::RouteIndex index(routes);
    const char* paths[] = {"/users/1", "/users/me", "/v1/users/2", "/rest/users/3", "/v1", "/rest", "/", "",
                           "/items/4/parts", "/x/y", "/v1/users/3", "/users/7", "/rest/v1/users/1", "//users//1"};
    for (const Method method : {Method::get, Method::post, Method::put}) {
        for (const char* path : paths) {
            const auto full = kv::mock::match_routes(routes, method, path);
            const auto indexed = kv::mock::match_routes(routes, index, method, path);
            ASSERT_EQ(indexed.size(), full.size()) << path;
            for (std::size_t i = 0; i < full.size(); ++i) {
                EXPECT_EQ(indexed[i].route_index, full[i].route_index) << path;
                EXPECT_EQ(indexed[i].params, full[i].params) << path;
                EXPECT_EQ(indexed[i].remainder, full[i].remainder) << path;
            }
        }
    }
}
