// The documentation exports: whole documents for representative collections, and the command
// with its order of checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/markdown_docs.hpp"
#include "import/openapi_export.hpp"
#include "model/collection.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::base::Value;
using kv::base::ValueList;
using kv::base::ValueMap;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;
using namespace kv::model;

namespace {

// Leaves the other fields at their defaults, so each sample below states only what it adds.
Request request(std::string name, Method method, std::string url) {
    Request r;
    r.name = std::move(name);
    r.method = method;
    r.url = std::move(url);
    return r;
}

// Input for markdown_text; the two must be changed together. The values are picked so that each
// optional section of the document appears at least once.
Collection markdown_collection() {
    Collection c;
    c.meta.name = "Shop";
    // The outer blanks are trimmed in the output, as they are for the request notes further down.
    c.meta.notes = "  The shop.  ";
    // A secret variable is shown by its keychain entry, a plain one by its value.
    c.meta.variables = {{"base", std::string("https://x")}, {"token", VariableSecret{"api-token"}}};
    c.environments = {Environment{"Dev", {}}, Environment{"Prod", {}}};

    // Carries credentials in both the auth and the headers. The document names only the auth kind,
    // and drops Authorization and Cookie whatever their case, so X-Trace is the one header row
    // left.
    Request drop = request("Drop", Method::delete_, "/drop");
    drop.auth = BasicAuth{"admin", "s3cret"};
    drop.headers = {{"Authorization", "Basic YWRtaW4="}, {"COOKIE", "session=1"}, {"X-Trace", "t|1"}};
    drop.body = Value(42);

    Request create = request("Create", Method::post, "{{base}}/users");
    create.notes = " Makes one. ";
    create.params = {{"q", "1"}};
    // Proxy-Authorization is left out like Authorization, while Accept stays in the table.
    create.headers = {{"Accept", "json"}, {"Proxy-Authorization", "Basic cDpx"}};
    create.auth = ApiKeyAuth{"X-Key", "k-123", ApiKeyLocation::header};
    // The keys are deliberately not in alphabetical order: b has to come out before a, as
    // inserted.
    create.body = Value(ValueMap{{"b", 1}, {"a", "x"}});
    create.form_data = {FormDataPart{"note", "hi", FormDataKind::text, "text/plain"},
                        FormDataPart{"file", "/tmp/f.txt", FormDataKind::file, std::nullopt}};
    create.capture = {{"id", "$.id"}};
    // In When the first list holds params and the second headers, which gives "when header" for
    // the first example and "when param" for the second. The string body is printed as it stands,
    // without a json label, and an example with no body gets no code block.
    create.examples = {Example{"Not found", 404, {}, Value("{\"error\": 1}"), When{{}, {{"Accept", "text/plain"}}}},
                       Example{"Listed", 200, {}, std::nullopt, When{{{"page", "2"}}, {}}}};

    // The folder part of the path becomes the section heading, and a file at the root goes under
    // "Requests". The users/admin entry comes before users/get.yaml here, yet the document puts
    // users first.
    c.requests = {RequestEntry{"a.yaml", request("Ping", Method::get, "{{base}}/ping")},
                  RequestEntry{"users/admin/b.yaml", drop}, RequestEntry{"users/get.yaml", create}};
    return c;
}

// Compared byte for byte, including the blank line at the end.
const char* const markdown_text = R"(# Shop

The shop.

## Variables

| Name | Value |
|---|---|
| `base` | `https://x` |
| `token` | keychain `api-token` |

## Environments

- Dev
- Prod

## Requests

### GET Ping

`{{base}}/ping`

## users

### POST Create

`{{base}}/users`

Makes one.

Query parameters:

| Name | Value |
|---|---|
| `q` | `1` |

Headers:

| Name | Value |
|---|---|
| `Accept` | `json` |

Auth: API key

Body:

```json
{
  "b": 1,
  "a": "x"
}
```

Form data:

| Field | Type | Value |
|---|---|---|
| `note` | Text | `hi` |
| `file` | File | `/tmp/f.txt` |

Capture:

| Name | Value |
|---|---|
| `id` | `$.id` |

Examples:

**404 Not found**

when header `Accept` = `text/plain`

```
{"error": 1}
```

**200 Listed**

when param `page` = `2`

## users/admin

### DELETE Drop

`/drop`

Headers:

| Name | Value |
|---|---|
| `X-Trace` | `t|1` |

Auth: Basic

Body:

```
42
```

)";

// Input for openapi_text. Its requests share servers, paths and names on purpose, to exercise
// merging, duplicate handling and operation ids.
Collection openapi_collection() {
    Collection c;
    c.meta.name = "Pets";
    // Notes made only of blanks count as none, so info gets no description.
    c.meta.notes = " \n ";
    c.meta.variables = {{"baseUrl", std::string("https://pets.example/v1")}, {"other", VariableSecret{"k"}}};

    // The limit parameter is in both the URL and the params; the export cuts the query from the
    // path and lists limit once.
    Request list = request("List pets", Method::get, "{{baseUrl}}/pets?limit=5");
    list.notes = "All of them.";
    list.params = {{"limit", "5"}};
    // Only X-Trace becomes a parameter; the other three are dropped without regard to case.
    list.headers = {{"AUTHORIZATION", "Bearer t"}, {"Content-Type", "application/json"}, {"Cookie", "a=1"},
                    {"X-Trace", "abc"}};
    list.auth = BearerAuth{"secret-token"};
    // Responses are keyed by status, so of the two 200 examples the first gives the description
    // and the body, and 404 gets its own entry.
    list.examples = {Example{"Found", 200, {}, Value(ValueList{Value("rex")}), std::nullopt},
                     Example{"Also found", 200, {}, std::nullopt, std::nullopt},
                     Example{"Gone", 404, {}, std::nullopt, std::nullopt}};

    // Blanks inside the braces do not matter, so this request and twin are both GET /users/{id}
    // and the later one is skipped. The third has the placeholder userId, which makes a different
    // path, so it is kept. Its name also yields the id get-user, already taken, hence get-user-2.
    Request get = request("Get user", Method::get, "{{baseUrl}}/users/{{id}}");
    Request twin = request("get-user", Method::get, "{{ baseUrl }}/users/{{ id }}");
    Request other = request("get-user", Method::get, "https://api.example.com:8443/users/{{userId}}");
    // The text parses as JSON, so the media type is application/json, but the example remains a
    // string. The plain word in post becomes text/plain.
    other.body = Value("{\"a\": 1}");
    other.auth = ApiKeyAuth{"k1", "header-secret", ApiKeyLocation::header};
    Request post = request("Post", Method::post, "{{other}}/items");
    post.body = Value("hello");
    post.auth = ApiKeyAuth{"api_key", "query-secret", ApiKeyLocation::query};
    // With no host, examples or auth, it adds no server, gets a default 200 response described as
    // OK, and has no security entry.
    Request bare = request("Bare", Method::put, "/bare");

    // This order decides the order of paths and servers, and which duplicate survives: get.yaml
    // comes before twin.yaml. The folder a/b becomes a tag, and root files have none.
    c.requests = {RequestEntry{"a/b/list.yaml", list}, RequestEntry{"bare.yaml", bare}, RequestEntry{"get.yaml", get},
                  RequestEntry{"other.yaml", other}, RequestEntry{"post.yaml", post}, RequestEntry{"twin.yaml", twin}};
    return c;
}

const char* const openapi_text = R"(openapi: 3.0.3
info:
  title: Pets
  version: 1.0.0
servers:
- url: '{baseUrl}'
  variables:
    baseUrl:
      default: https://pets.example/v1
- url: https://api.example.com:8443
- url: '{other}'
  variables:
    other:
      default: http://localhost:8080
paths:
  /pets:
    get:
      operationId: list-pets
      summary: List pets
      description: All of them.
      tags:
      - a/b
      parameters:
      - name: limit
        in: query
        schema:
          type: string
        example: '5'
      - name: X-Trace
        in: header
        schema:
          type: string
        example: abc
      responses:
        '200':
          description: Found
          content:
            application/json:
              example:
              - rex
        '404':
          description: Gone
      security:
      - bearerAuth: []
  /bare:
    put:
      operationId: bare
      summary: Bare
      responses:
        '200':
          description: OK
  /users/{id}:
    get:
      operationId: get-user
      summary: Get user
      parameters:
      - name: id
        in: path
        required: true
        schema:
          type: string
      responses:
        '200':
          description: OK
  /users/{userId}:
    get:
      operationId: get-user-2
      summary: get-user
      parameters:
      - name: userId
        in: path
        required: true
        schema:
          type: string
      requestBody:
        content:
          application/json:
            example: '{"a": 1}'
      responses:
        '200':
          description: OK
      security:
      - apiKeyAuth: []
  /items:
    post:
      operationId: post
      summary: Post
      requestBody:
        content:
          text/plain:
            example: hello
      responses:
        '200':
          description: OK
      security:
      - apiKeyAuth: []
components:
  securitySchemes:
    bearerAuth:
      type: http
      scheme: bearer
    apiKeyAuth:
      type: apiKey
      name: api_key
      in: query
)";

}  // namespace

TEST(DocsExport, MarkdownDocumentOfARepresentativeCollection) {
    EXPECT_EQ(kv::import::export_markdown_docs(markdown_collection()), markdown_text);
    Collection empty;
    empty.meta.name = " Bare ";
    // Empty sections are left out altogether, and unlike the notes, the name keeps its outer
    // blanks.
    EXPECT_EQ(kv::import::export_markdown_docs(empty), "#  Bare \n\n");
}

TEST(DocsExport, MarkdownBodyBlocks) {
    // Maps and lists are pretty-printed as JSON, and strings are copied as they are, line breaks
    // included. A map with a non-string key has no JSON form, so it falls back to YAML in an
    // unlabelled block, as do the scalars.
    const std::vector<std::pair<Value, std::string>> cases = {
        // members in the body's order
        {Value(ValueMap{{"b", ValueList{}}, {"a", ValueMap{}}}), "```json\n{\n  \"b\": [],\n  \"a\": {}\n}\n```\n\n"},
        {Value("{\"b\": 1,\n \"a\": 2}"), "```\n{\"b\": 1,\n \"a\": 2}\n```\n\n"},
        {Value(ValueMap{{Value(1), "one"}}), "```\n1: one\n```\n\n"},
        {Value(true), "```\ntrue\n```\n\n"},
        {Value(), "```\nnull\n```\n\n"},
    };
    for (const auto& [body, block] : cases) {
        std::string out;
        kv::import::write_body_block(out, body);
        EXPECT_EQ(out, block);
    }
}

TEST(DocsExport, OpenApiDocumentOfARepresentativeCollection) {
    auto document = kv::import::export_openapi(openapi_collection());
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->text, openapi_text);
    EXPECT_EQ(document->warnings,
              (std::vector<std::string>{"GET /users/{id}, appears more than once; kept the first (\u201cget-user\u201d skipped)"}));
    // Still catches a leaked credential if openapi_text is ever updated to follow a changed
    // export.
    for (const char* secret : {"secret-token", "query-secret", "header-secret", "Bearer t", "a=1"}) {
        EXPECT_EQ(document->text.find(secret), std::string::npos) << secret;
    }

    Collection empty;
    empty.meta.name = "E";
    auto bare = kv::import::export_openapi(empty);
    ASSERT_TRUE(bare);
    // The paths key is written even when empty, because OpenAPI 3.0 requires it; servers and
    // components are omitted.
    EXPECT_EQ(bare->text, "openapi: 3.0.3\ninfo:\n  title: E\n  version: 1.0.0\npaths: {}\n");
}

TEST(DocsExport, CommandChecksRootDestinationAndLoadBeforeTheFormat) {
    InProcess app;
    // The reply's path is later compared as text, so symbolic links in the temporary home must be
    // resolved first.
    const fs::path ws = fs::canonical(app.home()) / "ws";
    write_file(ws / "c" / "collection.yaml", "name: C\n");
    write_file(ws / "c" / "one.yaml", "name: One\nmethod: GET\nurl: /x\n");
    // The host differs from one.yaml but the path is the same, so the two clash in the OpenAPI
    // export.
    write_file(ws / "c" / "two.yaml", "name: Two\nmethod: GET\nurl: http://h/x\n");
    write_file(ws / "broken" / "collection.yaml", "name: [\n");
    const std::string root = (ws / "c").string();
    const std::string out = (ws / "docs.out").string();
    struct Case {
        std::string root;
        std::string destination;
        std::string format;
        std::string code;
        std::string message;
    };
    // The first two rows have a good root and destination, so only the format can fail, and its
    // match is case-sensitive. The rest also pass the unknown format pdf; getting a different
    // error proves that the root, destination and load checks come before it.
    const std::vector<Case> cases = {
        {root, out, "OpenAPI", "export_error", "unknown export format 'OpenAPI'"},
        {root, out, "Markdown", "export_error", "unknown export format 'Markdown'"},
        {(ws / "c" / "one.yaml").string(), out, "pdf", "invalid_path", (ws / "c" / "one.yaml").string() + " is not a directory"},
        {root, "docs.md", "pdf", "invalid_path", "export destination must be absolute"},
        {(ws / "broken").string(), out, "pdf", "yaml_invalid", "invalid YAML in " + (ws / "broken" / "collection.yaml").string()},
    };
    for (const Case& c : cases) {
        auto reply = app.call("collection_export_docs", {{"root", c.root}, {"destination", c.destination}, {"format", c.format}});
        ASSERT_FALSE(reply.ok) << c.format;
        EXPECT_EQ(reply.value.at("code"), c.code) << c.format;
        EXPECT_EQ(reply.value.at("message"), c.message) << c.format;
        // A refused call must leave no output behind. This holds only while nothing has created
        // the file, so the old content is written after the loop.
        EXPECT_FALSE(fs::exists(out));
    }

    write_file(out, "old");
    // The destination goes through a parent step, and the reply must give the normalized path. The
    // old content must be replaced, not kept or appended to.
    auto markdown = app.call("collection_export_docs",
                             {{"root", root}, {"destination", (ws / "c" / ".." / "docs.out").string()}, {"format", "markdown"}});
    ASSERT_TRUE(markdown.ok) << markdown.value.dump();
    EXPECT_EQ(markdown.value, (json{{"path", out}, {"warnings", json::array()}}));
    EXPECT_TRUE(read_file(out).starts_with("# C\n\n## Requests\n\n### GET One\n"));

    // Overwrites the Markdown just written. The clash between the two requests is reported as a
    // warning and the export still succeeds.
    auto openapi = app.call("collection_export_docs", {{"root", root}, {"destination", out}, {"format", "openapi"}});
    ASSERT_TRUE(openapi.ok) << openapi.value.dump();
    EXPECT_EQ(openapi.value.at("warnings"),
              (json::array({"GET /x, appears more than once; kept the first (\u201cTwo\u201d skipped)"})));
    EXPECT_TRUE(read_file(out).starts_with("openapi: 3.0.3\n"));
}
