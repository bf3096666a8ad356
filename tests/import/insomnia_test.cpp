/*
 * Checks the Insomnia importer from its smallest pieces up to whole export documents. The template
 * and request tests call the inner functions directly, while the V4, V5 and failure tests hand a
 * text to import_insomnia and look at the collection or error it returns. Two document shapes lead
 * to the same ImportedCollection: a flat list of resources linked by parent ids, and a nested tree
 * that may be written as YAML. The results are compared in memory; no test here writes a file.
 */
#include "import/insomnia.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::ordered_json;

// Keeps the order of the requests and uses forward slashes, so one expected list checks both the
// order and the naming.
std::vector<std::string> paths_of(const import::ImportedCollection& c) {
    std::vector<std::string> out;
    for (const auto& r : c.requests) out.push_back(r.path.generic_string());
    return out;
}

// The request's name is passed beside the JSON, not read from it. A refused request records a
// failure and gives a default Request, so the calling test goes on without reading an empty
// result.
model::Request insomnia_request_of(const char* request_json) {
    auto r = import::insomnia_request(ordered_json::parse(request_json), "R");
    EXPECT_TRUE(r) << request_json;
    return r ? *r : model::Request{};
}

TEST(InsomniaTemplate, Placeholders) {
    struct Case { const char* in; const char* out; };
    // A placeholder loses its blanks and a leading underscore with dot; when nothing else was
    // inside, empty braces remain. An opening without its closing braces is copied unchanged, even
    // after a placeholder that was converted, and percent tags pass through as they are. The last
    // case shows that trimming also covers the non-ASCII spaces U+00A0 and U+3000.
    const Case cases[] = {
        {"{{ _.base_url }}/users", "{{base_url}}/users"},
        {"{{ token }}", "{{token}}"},
        {"{{ _. }}", "{{}}"},
        {"{{_.}}", "{{}}"},
        {"a {{ b", "a {{ b"},
        {"{{ a }} and {{ b", "{{a}} and {{ b"},
        {"{% uuid 'v4' %}", "{% uuid 'v4' %}"},
        {"{{\u00a0x\u3000}}", "{{x}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(import::convert_insomnia_template(c.in), c.out) << c.in;
    const ordered_json number = 5;
    // The function takes a pointer: a number gives its JSON text, and null, for a member that
    // isn't there, gives empty text.
    EXPECT_EQ(import::insomnia_text(&number), "5");
    EXPECT_EQ(import::insomnia_text(nullptr), "");
}

TEST(InsomniaRequest, Fields) {
    const model::Request r = insomnia_request_of(R"({
        "method": "post", "url": "{{ _.host }}/x",
        "headers": [{"name": "A", "value": "{{ _.a }}"}, {"name": "B", "value": "1", "disabled": true},
                    {"name": "C", "value": "2", "disabled": false}, {"name": "D", "value": "3", "disabled": "yes"},
                    {"value": "no name"}, {"name": "A", "value": "later"}],
        "parameters": [{"name": "q", "value": 5}],
        "description": "", "meta": {"description": "from meta"}})");
    EXPECT_EQ(r.method, model::Method::post);
    EXPECT_EQ(r.url, "{{host}}/x");
    // Three of the six headers remain. B is off and one has no name; D stays because only the
    // value true disables an entry, not the string yes; the second A replaces the value of the
    // first.
    EXPECT_EQ(r.headers, (model::StringMap{{"A", "later"}, {"C", "2"}, {"D", "3"}}));
    EXPECT_EQ(r.params, (model::StringMap{{"q", "5"}}));
    // The description is present but empty, so the one under meta is used.
    EXPECT_EQ(r.notes, "from meta");

    auto bad = import::insomnia_request(ordered_json::parse(R"({"method": "fetch"})"), "R");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (base::AppError{"import_error", "unsupported method 'FETCH'", std::nullopt}));
}

TEST(InsomniaRequest, Bodies) {
    struct Case { const char* body; model::BodyMode mode; std::optional<base::Value> value; };
    // The MIME type picks the mode, and text without one is raw. A JSON type without text leaves
    // the automatic mode and no body at all. In the form body the disabled and unnamed entries are
    // dropped and the placeholder's braces are not percent-encoded. GraphQL text is parsed as
    // JSON, with placeholders converted inside the variables too; text that doesn't parse gives an
    // empty query and no variables key.
    const Case cases[] = {
        {R"({"mimeType": "application/json", "text": "{\"a\": \"{{ _.x }}\"}"})", model::BodyMode::raw,
         base::Value("{\"a\": \"{{x}}\"}")},
        {R"({"text": "plain"})", model::BodyMode::raw, base::Value("plain")},
        {R"({"mimeType": "application/json"})", model::BodyMode::auto_, std::nullopt},
        {R"({"mimeType": "application/x-www-form-urlencoded", "params": [{"name": "a", "value": "1"},
             {"name": "b", "value": "{{ _.x }}"}, {"name": "c", "disabled": true}, {"value": "no name"}]})",
         model::BodyMode::urlencoded, base::Value("a=1&b={{x}}")},
        {R"({"mimeType": "application/graphql", "text": "{\"query\": \"{ me }\", \"variables\": {\"id\": \"{{ _.id }}\"}}"})",
         model::BodyMode::graphql,
         base::Value(base::ValueMap{{"query", "{ me }"}, {"variables", base::Value(base::ValueMap{{"id", "{{id}}"}})}})},
        {R"({"mimeType": "application/graphql", "text": "not json"})", model::BodyMode::graphql,
         base::Value(base::ValueMap{{"query", ""}})},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"url": "h", "body": )") + c.body + "}";
        const model::Request r = insomnia_request_of(request.c_str());
        EXPECT_EQ(r.body_mode, c.mode) << c.body;
        EXPECT_EQ(r.body, c.value) << c.body;
    }
}

TEST(InsomniaRequest, MultipartParts) {
    const model::Request r = insomnia_request_of(R"({"url": "h", "description": "d", "body": {"mimeType": "multipart/form-data",
        "params": [{"name": "f", "type": "file", "fileName": "files/a.png"}, {"name": "t", "value": "{{ _.v }}"},
                   {"name": "off", "disabled": true}, {"type": "file"},
                   {"name": "key", "type": "file", "fileName": "/etc/passwd"},
                   {"name": "up", "type": "file", "fileName": "../x/../../y"}]}})");
    using model::FormDataKind;
    // Four of the six entries remain: one is disabled and one has no name. File paths are carried
    // exactly as written, even the absolute one and the one that climbs out.
    const std::vector<model::FormDataPart> parts = {
        {"f", "files/a.png", FormDataKind::file, std::nullopt},
        {"t", "{{v}}", FormDataKind::text, std::nullopt},
        {"key", "/etc/passwd", FormDataKind::file, std::nullopt},
        {"up", "../x/../../y", FormDataKind::file, std::nullopt},
    };
    EXPECT_EQ(r.form_data, parts);
    EXPECT_EQ(r.body_mode, model::BodyMode::formdata);
    // The parts live in form_data alone; the body stays unset in this mode.
    EXPECT_FALSE(r.body);
    // Each warning takes a line of its own after the description, with no line break at the end.
    // The path of up counts as outside because its steps resolve to ../../y, while files/a.png
    // stays inside and gets no warning.
    EXPECT_EQ(r.notes,
              "d\nFile part 'key' points outside the imported collection (/etc/passwd); check it before sending.\n"
              "File part 'up' points outside the imported collection (../x/../../y); check it before sending.");
}

TEST(InsomniaRequest, Auth) {
    struct Case { const char* auth; std::optional<model::Auth> expected; };
    using model::ApiKeyLocation;
    // As with headers, only a disabled value of true turns auth off. An API key goes to the query
    // for queryParams and to the header when addTo says so or is missing. OAuth 2 gives a request
    // without auth, not a failed import.
    const Case cases[] = {
        {R"({"type": "basic", "username": "{{ _.u }}", "password": "p"})", model::BasicAuth{"{{u}}", "p"}},
        {R"({"type": "bearer", "token": "t"})", model::BearerAuth{"t"}},
        {R"({"type": "bearer", "token": "t", "disabled": true})", std::nullopt},
        {R"({"type": "bearer", "token": "t", "disabled": false})", model::BearerAuth{"t"}},
        {R"({"type": "apikey", "key": "k", "value": "v", "addTo": "queryParams"})", model::ApiKeyAuth{"k", "v", ApiKeyLocation::query}},
        {R"({"type": "apikey", "key": "k", "value": "v", "addTo": "header"})", model::ApiKeyAuth{"k", "v", ApiKeyLocation::header}},
        {R"({"type": "apikey", "key": "k", "value": "v"})", model::ApiKeyAuth{"k", "v", ApiKeyLocation::header}},
        {R"({"type": "oauth2", "accessToken": "a"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"url": "h", "authentication": )") + c.auth + "}";
        EXPECT_EQ(insomnia_request_of(request.c_str()).auth, c.expected) << c.auth;
    }
}

TEST(InsomniaV4, ResourcesFoldersAndEnvironments) {
    auto c = import::import_insomnia(R"({"_type": "export", "resources": [
        {"_id": "wrk", "_type": "workspace", "description": "first notes"},
        {"_id": "wrk2", "_type": "workspace", "name": "Shop", "description": "shop notes"},
        {"_id": "wrk3", "_type": "workspace", "name": "Later", "description": "later notes"},
        {"_id": "g1", "_type": "request_group", "parentId": "wrk2", "name": "Users"},
        {"_id": "g2", "_type": "request_group", "parentId": "g1", "name": "Admin"},
        {"_id": "r1", "_type": "request", "parentId": "wrk2", "name": "Top", "url": "u"},
        {"_id": "r2", "_type": "request", "parentId": "g2", "name": "List", "url": "u"},
        {"_id": "r3", "_type": "request", "parentId": "g2", "name": "List", "url": "u"},
        {"_id": "r4", "_type": "request", "parentId": "g2", "url": "u"},
        {"_id": "x", "_type": "cookie_jar"},
        {"_id": "env", "_type": "environment", "parentId": "wrk2", "data": {"baseUrl": "{{ _.host }}/v1", "token": "a",
             "api": {"host": "h", "port": 8080}}},
        {"_id": "env2", "_type": "environment", "parentId": "wrk2", "data": {"token": "b"}},
        {"_id": "dev", "_type": "environment", "parentId": "env", "name": "Dev", "data": {"x": "1"}},
        {"_id": "prod", "_type": "environment", "parentId": "env", "data": {}}]})");
    ASSERT_TRUE(c) << c.error().message;
    // Name and notes must come from the same workspace: the first one has no name, and the third
    // comes after Shop.
    EXPECT_EQ(c->name, "Shop");
    EXPECT_EQ(c->notes, "shop notes");
    // The folders come from following parentId from g2 to g1 and reversing the steps, which gives
    // users/admin. The two requests named List share that folder, so the second gets a number, and
    // the one without a name becomes unnamed.
    EXPECT_EQ(paths_of(*c), (std::vector<std::string>{"top.yaml", "users/admin/list.yaml", "users/admin/list-2.yaml",
                                                      "users/admin/unnamed.yaml"}));
    // Both environments directly under the workspace are merged into the collection's variables in
    // document order, so the token b replaces a. Nested objects are flattened with dots, api with
    // host and port giving api.host and api.port, and the number 8080 becomes text.
    EXPECT_EQ(c->variables, (model::VariableMap{{"baseUrl", "{{host}}/v1"}, {"token", "b"}, {"api.host", "h"},
                                                {"api.port", "8080"}}));
    // Environments whose parent is another environment stay separate. Each holds only its own
    // data, and one without a name is called environment.
    ASSERT_EQ(c->environments.size(), 2u);
    EXPECT_EQ(c->environments[0], (model::Environment{"Dev", {{"x", "1"}}}));
    EXPECT_EQ(c->environments[1].name, "environment");
    EXPECT_FALSE(c->auth);
}

TEST(InsomniaV4, EmptyAndCyclicGroups) {
    // An empty resource list is a valid export and gets a default name; a missing list is an
    // error, as the failure cases show.
    auto empty = import::import_insomnia(R"({"resources": []})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name, "insomnia-import");
    EXPECT_TRUE(empty->requests.empty() && empty->variables.empty() && empty->environments.empty());

    // Parent ids in a cycle: the folders end where the cycle closes, the request's own group
    // innermost; a group that is its own parent is a folder at the top.
    auto cycle = import::import_insomnia(R"({"resources": [
        {"_id": "a", "_type": "request_group", "parentId": "b", "name": "A"},
        {"_id": "b", "_type": "request_group", "parentId": "a", "name": "B"},
        {"_id": "s", "_type": "request_group", "parentId": "s", "name": "S"},
        {"_id": "r", "_type": "request", "parentId": "a", "name": "R"},
        {"_id": "q", "_type": "request", "parentId": "b", "name": "Q"},
        {"_id": "t", "_type": "request", "parentId": "s", "name": "T"}]})");
    ASSERT_TRUE(cycle);
    ASSERT_EQ(cycle->requests.size(), 3u);
    // The walk for r goes from a to b and would then meet a again, so it stops with b outside and
    // a inside. The result for q agrees with that tree: b is at the top, not below a.
    EXPECT_EQ(cycle->requests[0].path, fs::path("b/a/r.yaml"));
    EXPECT_EQ(cycle->requests[1].path, fs::path("b/q.yaml"));
    EXPECT_EQ(cycle->requests[2].path, fs::path("s/t.yaml"));
    EXPECT_EQ(cycle->notes, "");
}

TEST(InsomniaV5, YamlCollection) {
    // An item with children becomes a folder, one with a URL becomes a request, and the item with
    // neither is left out. The custom YAML tag before the last item must not hide the mapping
    // below it.
    auto c = import::import_insomnia(R"(type: collection.insomnia.rest/5.0
name: Store
meta:
  description: "{{ _.x }} notes"
collection:
  - name: Auth
    children:
      - name: Tokens
        children:
          - name: Issue
            method: POST
            url: "{{ _.base }}/token"
  - name: skipped
  - name: Ping
    url: /ping
  - !tagged
    name: Tag
    url: /t
environments:
  data:
    base: https://h
    1: one
    nested: {a: true}
  subEnvironments:
    - name: Dev
      data: {base: https://dev}
    - data: {}
)");
    ASSERT_TRUE(c) << c.error().message << " " << c.error().detail.value_or("");
    EXPECT_EQ(c->name, "Store");
    EXPECT_EQ(c->notes, "{{x}} notes");
    EXPECT_EQ(paths_of(*c), (std::vector<std::string>{"auth/tokens/issue.yaml", "ping.yaml", "tag.yaml"}));
    EXPECT_EQ(c->requests[0].request.method, model::Method::post);
    EXPECT_EQ(c->requests[0].request.url, "{{base}}/token");
    // The key 1 is a number in YAML and the nested value a boolean; both must arrive as text.
    EXPECT_EQ(c->variables, (model::VariableMap{{"1", "one"}, {"base", "https://h"}, {"nested.a", "true"}}));
    ASSERT_EQ(c->environments.size(), 2u);
    EXPECT_EQ(c->environments[0], (model::Environment{"Dev", {{"base", "https://dev"}}}));
    EXPECT_EQ(c->environments[1].name, "environment");
}

TEST(InsomniaV5, DeepFoldersStopAtThirtyTwoLevels) {
    std::string doc = R"({"type": "collection.insomnia.rest/5.0", "collection": [)";
    // Each round opens a folder object and its children list, so the same number of closing pairs
    // must follow the request. The last pair closes the collection list and the document.
    for (int i = 0; i < 40; ++i) doc += R"({"name": "f)" + std::to_string(i) + R"(", "children": [)";
    doc += R"({"name": "deep", "url": "h"})";
    for (int i = 0; i < 40; ++i) doc += "]}";
    doc += "]}";
    auto c = import::import_insomnia(doc);
    ASSERT_TRUE(c);
    const fs::path& path = c->requests.at(0).path;
    // 32 folders and the file make 33 parts. The request sits 40 folders deep and is still
    // imported, with f32 to f39 left out of its path.
    EXPECT_EQ(std::distance(path.begin(), path.end()), 33);
    EXPECT_EQ(path.parent_path().filename(), "f31");
}

TEST(Insomnia, Failures) {
    struct Case { const char* text; const char* message; bool detail; };
    // Only a text that can't be parsed carries the parser's detail. A document that parses but has
    // no resource list, including a bare array, gets a plain message. One request with an
    // unsupported method fails the whole import.
    const Case cases[] = {
        {"{\"a\": [", "invalid Insomnia export", true},
        {"a: [\n", "invalid Insomnia export", true},
        {R"({"resources": {}})", "no resources in Insomnia export", false},
        {R"({"_type": "export"})", "no resources in Insomnia export", false},
        {"[1, 2]", "no resources in Insomnia export", false},
        {R"({"resources": [{"_type": "request", "method": "fetch"}]})", "unsupported method 'FETCH'", false},
    };
    for (const auto& c : cases) {
        auto r = import::import_insomnia(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code, "import_error") << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().detail.has_value(), c.detail) << c.text;
    }
}

}  // namespace
