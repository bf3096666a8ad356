/*
 * Checks how Postman JSON is turned into the program's own model, from single requests up to whole
 * collections. The early tests call the converters for requests, auth, saved responses and scripts
 * directly with small JSON fragments. The PostmanCollection tests then send complete documents
 * through import_postman_collection, where those results meet folder names, collection variables
 * and error handling. Many table rows pair a well-formed entry with a disabled, mistyped or
 * missing one, which shows whether the importer drops it, falls back or fails.
 */
#include "import/postman_collection.hpp"
#include "import/postman_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace kv;
using nlohmann::ordered_json;

// Both arguments are JSON text, so a plain description needs its own quotes inside the raw string.
// A null description is passed on as a null pointer, meaning the item has none. The variables
// collected from the URL are discarded here; the CollectionLevel test looks at them. After a
// failure a default request is returned, so the comparisons that follow still run.
model::Request postman_request_of(const char* request_json, const char* description = nullptr) {
    model::VariableMap variables;
    const ordered_json request = ordered_json::parse(request_json);
    const ordered_json desc = description ? ordered_json::parse(description) : ordered_json();
    auto r = import::postman_request_from_item(request, "R", description ? &desc : nullptr, variables);
    EXPECT_TRUE(r) << request_json << ": " << (r ? "" : r.error().message);
    return r ? *r : model::Request{};
}

TEST(PostmanRequest, UrlForms) {
    struct Case { const char* request; const char* url; model::StringMap params; };
    // A URL given as a string keeps its query in place, while in the object form raw is cut at the
    // question mark and the parameters come from the query list. A segment such as :id becomes
    // {{id}} only in the path, not in the query or fragment. Its name must start with a letter or
    // underscore and fill the segment, so :1abc and :id.json stay. Host parts are joined with
    // dots. For a repeated key the last value wins, and only a boolean true disables an entry, so
    // "yes" leaves c in.
    const Case cases[] = {
        {R"("{{base}}/users/:id?x=1")", "{{base}}/users/{{id}}?x=1", {}},
        {R"({"url": "{{base}}/users/:id?x=1"})", "{{base}}/users/{{id}}?x=1", {}},
        {R"({"url": "h/:id?q=/:x#/:f"})", "h/{{id}}?q=/:x#/:f", {}},
        {R"({"url": {"raw": "{{base}}/users/:id?active=true#top",
                     "query": [{"key": "active", "value": "true"}]}})",
         "{{base}}/users/{{id}}", {{"active", "true"}}},
        {R"({"url": {"raw": "{{base}}/users/:id?active=true"}})", "{{base}}/users/{{id}}", {}},
        {R"({"url": {"protocol": "ws", "host": ["{{sub}}", "{{zone}}"], "port": 8443,
                     "path": ["api", {"value": ":id"}]}})", "ws://{{sub}}.{{zone}}:8443/api/{{id}}", {}},
        {R"({"url": {"host": ["api", {"value": "example"}, 3], "path": "//x"}})", "api.example.3/x", {}},
        {R"({"url": {"raw": "h/:1abc/:id.json/:_x-1/:"}})", "h/:1abc/:id.json/{{_x-1}}/:", {}},
        {R"({"url": {"raw": "h", "query": [{"key": "a", "value": "1"}, {"key": "a", "value": "2"},
            {"key": "b", "disabled": true}, {"key": "c", "disabled": "yes"}, {"key": "d", "disabled": false}]}})",
         "h", {{"a", "2"}, {"c", ""}, {"d", ""}}},
    };
    for (const auto& c : cases) {
        const model::Request r = postman_request_of(c.request);
        EXPECT_EQ(r.url, c.url) << c.request;
        EXPECT_EQ(r.params, c.params) << c.request;
        // None of the rows names a method, so GET is the default being checked.
        EXPECT_EQ(r.method, model::Method::get) << c.request;
    }
}

TEST(PostmanRequest, Failures) {
    struct Case { const char* request; const char* message; };
    // An empty host list and an empty path count the same as absent ones. The url object is then
    // reported differently from a url that is missing or of the wrong type.
    const Case cases[] = {
        {R"({"method": "GET"})", "request without url"},
        {R"(null)", "request without url"},
        {R"({"url": 5})", "request without url"},
        {R"({"url": {"host": [], "path": ""}})", "request url object without raw, host or path"},
        {R"({"url": {}})", "request url object without raw, host or path"},
        {R"({"url": "h", "method": "PURGE"})", "unsupported method 'PURGE'"},
    };
    for (const auto& c : cases) {
        model::VariableMap variables;
        auto r = import::postman_request_from_item(ordered_json::parse(c.request), "R", nullptr, variables);
        ASSERT_FALSE(r) << c.request;
        // The comparison covers the whole error, so it also requires that no detail is set.
        EXPECT_EQ(r.error(), (base::AppError{"import_error", c.message, std::nullopt})) << c.request;
    }
}

TEST(PostmanRequest, MethodHeadersAndNotes) {
    EXPECT_EQ(postman_request_of(R"({"url": "h", "method": "patch"})").method, model::Method::patch);
    // A method of the wrong type falls back to GET, unlike an unknown method name, which is an
    // error.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "method": 5})").method, model::Method::get);
    // Headers may come as one block of text. A line without a colon or with an empty name is
    // skipped, while a name without a value is kept as an empty header.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "header": "Accept: */*\r\nX-Empty:\r\nno colon\r\n :x"})").headers,
              (model::StringMap{{"Accept", "*/*"}, {"X-Empty", ""}}));
    // Names that differ only in case stay separate entries. A missing value becomes an empty
    // string, and entries that are disabled or have no key are left out.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "header": [{"key": "Accept", "value": "a"}, {"key": "accept"},
                             {"key": "X", "value": 1, "disabled": true}, {"value": "no key"}]})").headers,
              (model::StringMap{{"Accept", "a"}, {"accept", ""}}));
    // The description of the item takes precedence over that of the request. An empty one does not
    // count, so the next line falls back to the inner text.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "description": "inner"})", R"({"content": "outer"})").notes, "outer");
    EXPECT_EQ(postman_request_of(R"({"url": "h", "description": {"content": "inner"}})", R"("")").notes, "inner");
}

TEST(PostmanRequest, Bodies) {
    struct Case {
        const char* body;
        model::BodyMode mode;
        std::optional<base::Value> value;
        const char* notes;
    };
    // A missing mode is read as raw when raw text is present. Raw mode without text gives no body
    // at all, while graphql without content still gives an empty query. The graphql variables
    // arrive as JSON text and are parsed into a map, so id is the number 1. For modes that cannot
    // be carried over the body stays empty, the mode returns to auto_, and a note tells the user.
    const Case cases[] = {
        {R"({"mode": "raw", "raw": "{}"})", model::BodyMode::raw, base::Value("{}"), ""},
        {R"({"raw": "x"})", model::BodyMode::raw, base::Value("x"), ""},
        {R"({"mode": "raw"})", model::BodyMode::raw, std::nullopt, ""},
        {R"({"mode": "urlencoded", "urlencoded": [{"key": "a", "value": "1"}, {"key": "b", "value": "2", "disabled": true},
             {"value": "no key"}, {"key": "c"}, {"key": "d", "value": "x y&z"}]})",
         model::BodyMode::urlencoded, base::Value("a=1&c=&d=x y&z"), ""},
        {R"({"mode": "graphql"})", model::BodyMode::graphql, base::Value(base::ValueMap{{"query", ""}}), ""},
        {R"({"mode": "graphql", "graphql": {"query": "{ me }", "variables": "{\"id\": 1}"}})", model::BodyMode::graphql,
         base::Value(base::ValueMap{{"query", "{ me }"}, {"variables", base::Value(base::ValueMap{{"id", 1}})}}), ""},
        {R"({"mode": "file", "file": {"src": "/tmp/a.bin"}})", model::BodyMode::auto_, std::nullopt,
         "Body file '/tmp/a.bin' was not imported; attach it again in Kelvanore."},
        {R"({"mode": "stream"})", model::BodyMode::auto_, std::nullopt,
         "Postman body mode 'stream' is not supported; body left empty."},
    };
    for (const auto& c : cases) {
        // The table holds only the body, so a minimal request with a URL is built around it;
        // without the URL the conversion would fail before the body mattered.
        const std::string request = std::string(R"({"url": "h", "body": )") + c.body + "}";
        const model::Request r = postman_request_of(request.c_str());
        EXPECT_EQ(r.body_mode, c.mode) << c.body;
        EXPECT_EQ(r.body, c.value) << c.body;
        EXPECT_EQ(r.notes, c.notes) << c.body;
    }
    // A warning goes on a line of its own after the item's description.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "body": {"mode": "stream"}})", R"("Fetch")").notes,
              "Fetch\nPostman body mode 'stream' is not supported; body left empty.");
}

TEST(PostmanRequest, RawContentType) {
    struct Case { const char* request; model::StringMap headers; };
    // The language option sets Content-Type even when there is no raw text. A header already
    // present wins whatever its case, so "content-type" is not joined by a second entry. The
    // language itself must match exactly: "JSON" adds nothing.
    const Case cases[] = {
        {R"({"url": "h", "body": {"mode": "raw", "raw": "{}", "options": {"raw": {"language": "json"}}}})",
         {{"Content-Type", "application/json"}}},
        {R"({"url": "h", "body": {"mode": "raw", "options": {"raw": {"language": "xml"}}}})",
         {{"Content-Type", "application/xml"}}},
        {R"({"url": "h", "header": [{"key": "content-type", "value": "text/x"}],
             "body": {"mode": "raw", "raw": "{}", "options": {"raw": {"language": "json"}}}})",
         {{"content-type", "text/x"}}},
        {R"({"url": "h", "body": {"mode": "raw", "raw": "{}", "options": {"raw": {"language": "JSON"}}}})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(postman_request_of(c.request).headers, c.headers) << c.request;
}

TEST(PostmanRequest, FormData) {
    // One file entry may list several paths and becomes one part for each string among them, so f
    // yields two parts and the 3 is skipped. With src missing or null there is no path to store
    // and the entry yields no part.
    const model::Request r = postman_request_of(R"({"url": "h", "body": {"mode": "formdata", "formdata": [
        {"key": "f", "type": "file", "src": ["a.txt", 3, "b/c.txt"]},
        {"key": "g", "type": "file"},
        {"key": "n", "type": "file", "src": null},
        {"key": "t", "value": 5, "contentType": "text/plain"},
        {"key": "off", "value": "x", "disabled": true}]}})");
    using model::FormDataKind;
    const std::vector<model::FormDataPart> parts = {
        {"f", "a.txt", FormDataKind::file, std::nullopt},
        {"f", "b/c.txt", FormDataKind::file, std::nullopt},
        {"t", "5", FormDataKind::text, "text/plain"},
    };
    EXPECT_EQ(r.form_data, parts);
    EXPECT_EQ(r.body_mode, model::BodyMode::formdata);
    EXPECT_FALSE(r.body);
    // Both paths are relative and stay below the collection folder, so no warning is expected.
    EXPECT_EQ(r.notes, "");
    // The mode follows the declared body mode and not the number of parts, so it holds even when
    // the only entry is disabled.
    EXPECT_EQ(postman_request_of(R"({"url": "h", "body": {"mode": "formdata", "formdata": [{"key": "x", "disabled": true}]}})")
                  .body_mode,
              model::BodyMode::formdata);
}

TEST(PostmanRequest, FilePartsOutsideTheCollectionAreNoted) {
    // A path counts as outside if it is absolute, has a Windows drive, or climbs above its start.
    // In ok/../../secret.txt the first .. cancels ok and the second leaves the folder. JSON
    // escaping turns each double backslash into a single one, which is how it appears in the note.
    const model::Request r = postman_request_of(R"({"url": "h", "body": {"mode": "formdata", "formdata": [
        {"key": "key", "type": "file", "src": "/home/u/.ssh/id_rsa"},
        {"key": "up", "type": "file", "src": ["ok/../../secret.txt", "inside/file.txt", "C:\\Users\\u\\a.pem"]}]}})",
                                        R"("Upload")");
    ASSERT_EQ(r.form_data.size(), 4u);  // every part is kept
    // The notes follow the order of the parts, one line each after the description, and
    // inside/file.txt gets none.
    EXPECT_EQ(r.notes,
              "Upload\n"
              "File part 'key' points outside the imported collection (/home/u/.ssh/id_rsa); check it before sending.\n"
              "File part 'up' points outside the imported collection (ok/../../secret.txt); check it before sending.\n"
              "File part 'up' points outside the imported collection (C:\\Users\\u\\a.pem); check it before sending.");
}

TEST(PostmanRequest, Auth) {
    struct Case { const char* auth; std::optional<model::Auth> expected; };
    using model::ApiKeyAuth;
    using model::ApiKeyLocation;
    using model::BasicAuth;
    using model::BearerAuth;
    // Settings may be an object or a list of key and value pairs. An empty password is accepted
    // but a missing one drops the whole auth. The first entry with a matching key decides: the
    // token 5 is not a string, and the later "t" is not tried. For an API key, any place other
    // than query is stored as header, but the place itself must be given. OAuth 2 becomes bearer
    // auth if it carries a non-empty access token.
    const Case cases[] = {
        {R"({"type": "basic", "basic": {"username": "u", "password": ""}})", BasicAuth{"u", ""}},
        {R"({"type": "basic", "basic": [{"key": "username", "value": "u"}]})", std::nullopt},
        {R"({"type": "bearer", "bearer": [{"key": "token", "value": "t"}]})", BearerAuth{"t"}},
        {R"({"type": "bearer", "bearer": [{"key": "token", "value": 5}, {"key": "token", "value": "t"}]})", std::nullopt},
        {R"({"type": "apikey", "apikey": [{"key": "key", "value": "k"}, {"key": "value", "value": "v"},
             {"key": "in", "value": "query"}]})", ApiKeyAuth{"k", "v", ApiKeyLocation::query}},
        {R"({"type": "apikey", "apikey": {"key": "k", "value": "v", "in": "cookie"}})", ApiKeyAuth{"k", "v", ApiKeyLocation::header}},
        {R"({"type": "apikey", "apikey": {"key": "k", "value": "v"}})", std::nullopt},
        {R"({"type": "oauth2", "oauth2": [{"key": "accessToken", "value": "a"}]})", BearerAuth{"a"}},
        {R"({"type": "oauth2", "oauth2": [{"key": "accessToken", "value": ""}]})", std::nullopt},
        {R"({"type": "noauth"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(import::postman_auth(ordered_json::parse(c.auth)), c.expected) << c.auth;
}

TEST(PostmanExamples, FromResponses) {
    // A code is used only if it is a JSON integer from 0 to 65535. The string "200", the
    // floating-point 404.0, and the values 70000 and -1 fall back to 200.
    const auto examples = import::postman_examples_from_responses(ordered_json::parse(R"([
        {"code": 201, "name": "Created", "header": [{"key": "X", "value": "1"}], "body": "{\"a\":1}"},
        {"code": "200", "body": ""},
        {"code": 404.0}, {"code": 70000}, {"code": -1}, {"code": 65535, "body": {"k": 1}}])"));
    ASSERT_EQ(examples.size(), 6u);
    EXPECT_EQ(examples[0].name, "Created");
    EXPECT_EQ(examples[0].status, 201);
    EXPECT_EQ(examples[0].headers, (model::StringMap{{"X", "1"}}));
    EXPECT_EQ(examples[0].body, base::Value("{\"a\":1}"));
    EXPECT_EQ(examples[1].name, "example");
    // An empty body text is treated as no body.
    EXPECT_FALSE(examples[1].body);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(examples[i].status, 200) << i;
    EXPECT_EQ(examples[5].status, 65535);
    // A body given as an object is written out as compact JSON text, so the example holds a string
    // here too.
    EXPECT_EQ(examples[5].body, base::Value("{\"k\":1}"));
}

TEST(PostmanScripts, FromEvents) {
    // A missing event list is passed as a null pointer and gives empty scripts.
    const auto script = import::postman_scripts_from_events(nullptr);
    EXPECT_EQ(script, model::Script{});
    // An event without "listen" counts as a pre-request script. Lines of one script are joined
    // with a newline, and entries that are not strings are skipped. Separate scripts are joined
    // with a blank line between them.
    const ordered_json events = ordered_json::parse(R"([
        {"listen": "prerequest", "script": {"exec": ["a();", 3, "  b();"]}},
        {"script": {"exec": "\n\n"}},
        {"script": {"exec": "  c();\n\n"}},
        {"listen": "test", "script": {"exec": "t();"}}])");
    // The script made only of newlines disappears instead of leaving an extra gap. Newlines at the
    // end of a script are trimmed, but the indentation at its start is kept.
    EXPECT_EQ(import::postman_scripts_from_events(&events), (model::Script{"a();\n  b();\n\n  c();", "t();"}));
}

TEST(PostmanCollection, CollectionLevel) {
    // Collection variables and the variables declared inside request URLs end up in the same map,
    // so names are reused on purpose: id appears at both levels, and v in two requests.
    auto c = import::import_postman_collection(R"({
        "info": {"name": "  Shop  ", "description": {"content": "About"}},
        "variable": [{"key": "x", "value": 1}, {"key": "x", "value": 2}, {"key": "off", "value": "v", "disabled": true},
                     {"key": "novalue"}, {"key": "n", "value": null}, {"key": "id", "value": "0"}],
        "auth": {"type": "bearer", "bearer": {"token": "T"}},
        "event": [{"listen": "test", "script": {"exec": "ok();"}}],
        "item": [{"name": "R", "request": {"url": {"raw": "h/:id", "variable": [{"key": "id", "value": 1}, {"key": "v", "value": 2}]}}},
                 {"name": "S", "request": {"url": {"raw": "h", "variable": [{"key": "v", "value": 3}]}}}]})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->name, "  Shop  ");
    EXPECT_EQ(c->notes, "About");
    // Within the collection list the last entry wins, so x is 2. URL variables only fill gaps: id
    // keeps the collection's "0", and v keeps the 2 from the first request instead of the later 3.
    // A null value becomes an empty string, while an entry with no value at all is dropped.
    EXPECT_EQ(c->variables, (model::VariableMap{{"x", "2"}, {"n", ""}, {"id", "0"}, {"v", "2"}}));
    EXPECT_EQ(c->auth, model::Auth(model::BearerAuth{"T"}));
    EXPECT_EQ(c->script.post_response, "ok();");
    EXPECT_EQ(c->requests.size(), 2u);

    // An item field that is not a list is read as an empty collection and not as an error.
    auto bare = import::import_postman_collection(R"({"item": 3})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "postman-import");
    EXPECT_TRUE(bare->requests.empty());
}

TEST(PostmanCollection, ItemWalk) {
    // The names repeat across folders to show where suffixes apply, and the items include ones
    // that have both "item" and "request", or neither.
    auto c = import::import_postman_collection(R"({"info": {"name": "c"}, "item": [
        {"name": "Users API", "item": [
            {"name": "Get user", "request": "h/u", "response": [{}], "event": [{"script": {"exec": "p();"}}]},
            {"name": "beta", "item": [{"name": "List", "request": "h"}, {"name": "List", "request": "h"}]}]},
        {"name": "", "item": [{"request": "h"}]},
        {"name": "Collection", "item": [{"name": "List", "request": "h"}]},
        {"name": "both", "item": [], "request": "h"},
        {"name": "neither"},
        {"name": "List", "request": "h"}]})");
    ASSERT_TRUE(c) << c.error().message;
    std::vector<std::string> paths;
    for (const auto& r : c->requests) paths.push_back(r.path.generic_string());
    // Requests keep document order, and numbering is per folder: only the second List inside beta
    // becomes list-2. A folder called Collection is stored as collection-1 although no sibling
    // shares its name. An item with an "item" list is a folder even if it also has a request, so
    // "both" yields nothing, and "neither" is skipped.
    EXPECT_EQ(paths, (std::vector<std::string>{"users-api/get-user.yaml", "users-api/beta/list.yaml",
                                               "users-api/beta/list-2.yaml", "unnamed/unnamed.yaml",
                                               "collection-1/list.yaml", "list.yaml"}));
    // Even an empty response object yields an example, filled with defaults.
    EXPECT_EQ(c->requests[0].request.examples.size(), 1u);
    EXPECT_EQ(c->requests[0].request.script.pre_request, "p();");
    EXPECT_EQ(c->requests[3].request.name, "unnamed");
}

TEST(PostmanCollection, Failures) {
    auto yaml = import::import_postman_collection("info:\n  name: x\n");
    ASSERT_FALSE(yaml);
    EXPECT_EQ(yaml.error().code, "import_error");
    EXPECT_EQ(yaml.error().message, "invalid Postman collection JSON");
    EXPECT_TRUE(yaml.error().detail.has_value());

    // One bad request deep in a folder fails the whole import, so the valid request before it is
    // not returned either. The error does not name the folder it came from.
    auto nested = import::import_postman_collection(R"({"item": [{"name": "ok", "request": "h"},
        {"name": "f", "item": [{"name": "bad", "request": {"method": "GET"}}]}]})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), (base::AppError{"import_error", "request without url", std::nullopt}));
}

TEST(PostmanCollection, DeepFoldersStopAtThirtyTwoLevels) {
    std::string doc = R"({"item": [)";
    // Forty nested folders go past the limit of 32, with the only request at the very bottom. The
    // second loop closes one list and one object for each folder opened here.
    for (int i = 0; i < 40; ++i) doc += R"({"name": "f)" + std::to_string(i) + R"(", "item": [)";
    doc += R"({"name": "deep", "request": "h"})";
    for (int i = 0; i < 40; ++i) doc += "]}";
    doc += "]}";
    auto c = import::import_postman_collection(doc);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_EQ(c->requests.size(), 1u);
    const fs::path& path = c->requests[0].path;
    // The count includes the file name: 32 folders and one file.
    EXPECT_EQ(std::distance(path.begin(), path.end()), 33);
    // Folders are numbered from 0, so f31 is the 32nd. The request from the deeper levels is not
    // lost but placed in the last folder allowed.
    EXPECT_EQ(path.parent_path().filename(), "f31");
}

}  // namespace
