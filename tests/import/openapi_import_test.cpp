/*
 * Runs small YAML and JSON documents through import_openapi and checks the requests, examples,
 * names and notes that come back. A typical test glues a fragment into a minimal document, imports
 * it with import_ok, and compares URLs, file paths or bodies, with bodies rendered back to YAML
 * text for easy comparison. The ExampleFromSchema tests reach the schema-to-example logic only
 * through a whole import, by placing a schema in a POST request body. The last test goes one step
 * further and checks the files written to disk by import_native_collection.
 */
#include "import/openapi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "base/value.hpp"
#include "base/yaml_value.hpp"
#include "import/collection_import.hpp"
#include "import/imported_collection.hpp"
#include "model/request_file_lock.hpp"
#include "support/temp_folder.hpp"

namespace {

using kv::base::Value;
using kv::import::import_openapi;

std::string yaml_text(const std::optional<Value>& v) {
    if (!v) return "<none>";
    auto t = kv::base::value_to_yaml(*v);
    return t ? *t : "<unwritable>";
}

// A failed import is recorded without stopping the test, and an empty collection is returned.
// Callers therefore assert the request count before they index into requests; without that a
// failure would read past the end of an empty vector.
kv::import::ImportedCollection import_ok(const std::string& text) {
    auto r = import_openapi(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : kv::import::ImportedCollection{};
}

// A document of one path with the given operation body, below "paths: /pets: get:".
std::string one_get(const std::string& head, const std::string& operation) {
    // The pieces are joined as plain text, so indentation carries the structure. A non-empty head
    // has to end with a newline, and the operation lines need six spaces to sit below "get:".
    return "openapi: '3.0.0'\n" + head + "paths:\n  /pets:\n    get:\n" + operation;
}

TEST(OpenApiImport, BaseAddress) {
    struct Case { const char* head; const char* url; };
    const Case cases[] = {
        {"swagger: '2.0'\nhost: api.test\nbasePath: /\n", "https://api.test/pets"},
        {"swagger: '2.0'\nhost: api.test\nschemes: [http]\nbasePath: /v1//\n", "http://api.test/v1/pets"},
        {"swagger: '2.0'\nbasePath: /v2/\n", "{{baseUrl}}/v2/pets"},
        {"swagger: '2.0'\n", "{{baseUrl}}/pets"},
        {"servers: [{url: 'https://api.test/'}, {url: 'http://other'}]\n", "https://api.test/pets"},
        {"servers: [{url: /}]\n", "{{baseUrl}}/pets"},
        {"servers: [{url: ''}]\n", "{{baseUrl}}/pets"},
        {"servers: [{url: /api/}]\n", "{{baseUrl}}/api/pets"},
        {"servers: [{url: 'HTTPS://api.test'}]\n", "{{baseUrl}}/HTTPS://api.test/pets"},
        {"", "{{baseUrl}}/pets"},
    };
    for (const auto& c : cases) {
        const auto col = import_ok(std::string(c.head) + "paths:\n  /pets:\n    get: {}\n");
        ASSERT_EQ(col.requests.size(), 1u) << c.head;
        EXPECT_EQ(col.requests[0].request.url, c.url) << c.head;
    }
}

TEST(OpenApiImport, ServerVariablesAndProtocolRelativeServers) {
    struct Case { const char* servers; const char* url; };
    // Variables are filled in before the address is classified: '{proto}//api.example.com' with
    // the default 'http:' becomes an absolute URL, and '/{base}' becomes a relative one behind
    // {{baseUrl}}. A server starting with // gets https. A default counts only when it is a
    // string, which is why the number 5 leaves {n} as it was, and an enum does not stand in for a
    // missing default.
    const Case cases[] = {
        {"[{url: '{scheme}://api.test', variables: {scheme: {default: https, enum: [https, http]}}}]",
         "https://api.test/pets"},
        {"[{url: 'https://{region}.example.com/{base}/', variables: {region: {default: eu}, base: {default: v2}}}]",
         "https://eu.example.com/v2/pets"},
        {"[{url: '//api.example.com/v1'}]", "https://api.example.com/v1/pets"},
        {"[{url: '{proto}//api.example.com', variables: {proto: {default: 'http:'}}}]", "http://api.example.com/pets"},
        {"[{url: '/{base}', variables: {base: {default: api}}}]", "{{baseUrl}}/api/pets"},
        // Without a usable default a variable stays; an unresolved scheme becomes a placeholder.
        {"[{url: '{scheme}://api.test'}]", "{{scheme}}://api.test/pets"},
        {"[{url: 'https://{region}.example.com', variables: {region: {enum: [eu]}}}]", "https://{region}.example.com/pets"},
        {"[{url: '/{base}', variables: {other: {default: x}}}]", "{{baseUrl}}/{base}/pets"},
        {"[{url: 'https://{n}.test', variables: {n: {default: 5}}}]", "https://{n}.test/pets"},
    };
    for (const auto& c : cases) {
        const auto col = import_ok("openapi: 3.0.0\nservers: " + std::string(c.servers) + "\npaths:\n  /pets:\n    get: {}\n");
        ASSERT_EQ(col.requests.size(), 1u) << c.servers;
        EXPECT_EQ(col.requests[0].request.url, c.url) << c.servers;
    }
}

TEST(OpenApiImport, LongDefaultUsedManyTimesStaysBounded) {
    std::string url = "https://h/";
    // Two thousand uses of a default of 1000 characters would expand to two million characters,
    // although the document itself is only a few kilobytes long.
    for (int i = 0; i < 2000; ++i) url += "{v}";
    const auto col = import_ok("openapi: 3.0.0\nservers: [{url: '" + url + "', variables: {v: {default: " +
                               std::string(1000, 'a') + "}}}]\npaths:\n  /p:\n    get: {}\n");
    ASSERT_EQ(col.requests.size(), 1u);
    const std::string& got = col.requests[0].request.url;
    // The allowance is the unexpanded address, 64 KiB of growth from substitution, and two
    // characters for the path /p.
    EXPECT_LE(got.size(), url.size() + 64 * 1024 + 2);
    EXPECT_TRUE(got.starts_with("https://h/" + std::string(1000, 'a')));
    // Once the limit is reached the later variables stay in the text as written, so the tail still
    // shows {v}. The first assertion above shows that expansion did start at the front.
    EXPECT_TRUE(got.ends_with("{v}{v}/p")) << got.substr(got.size() - 20);
}

TEST(OpenApiImport, WebhooksOnlyDocumentIsAnEmptyCollectionWithANote) {
    // The title and description are still taken over when there is nothing to request. The note
    // about webhooks follows the description after a newline, so neither text replaces the other.
    const auto col = import_ok(
        "openapi: 3.1.0\ninfo: {title: Hooks, description: Events}\n"
        "webhooks:\n  newPet:\n    post:\n      requestBody: {content: {application/json: {example: {id: 1}}}}\n");
    EXPECT_EQ(col.name, "Hooks");
    EXPECT_TRUE(col.requests.empty());
    EXPECT_TRUE(col.notes.starts_with("Events\n")) << col.notes;
    EXPECT_NE(col.notes.find("webhooks"), std::string::npos) << col.notes;
    // Without webhooks, or with paths of the wrong kind, a missing paths mapping is still an error.
    EXPECT_FALSE(import_openapi("openapi: 3.1.0\ninfo: {title: x}\n").has_value());
    EXPECT_FALSE(import_openapi("openapi: 3.1.0\npaths: [a]\nwebhooks: {a: {post: {}}}\n").has_value());
}

TEST(OpenApiImport, OperationFields) {
    struct Case {
        const char* operation;
        const char* name;
        const char* path;
    };
    // The name comes from operationId, then summary, then method and path. An operationId of the
    // wrong type goes straight to method and path: the 7 gives "GET /pets" even though a summary S
    // is there. Only the first tag makes a folder, and only if it is a string. In file names
    // letters are lowered and each space, slash or ampersand becomes its own hyphen, so 'Pets &
    // Owners' turns into pets---owners, and 'a/b' stays a single folder.
    const Case cases[] = {
        {"      operationId: listPets\n      summary: S\n      tags: [pets]\n", "listPets", "pets/listpets.yaml"},
        {"      operationId: 7\n      summary: S\n", "GET /pets", "get--pets.yaml"},
        {"      summary: All pets\n", "All pets", "all-pets.yaml"},
        {"      summary: [x]\n", "GET /pets", "get--pets.yaml"},
        {"      operationId: ' x '\n      tags: ['Pets & Owners']\n", " x ", "pets---owners/-x-.yaml"},
        {"      operationId: a\n      tags: ['a/b', c]\n", "a", "a-b/a.yaml"},
        {"      operationId: a\n      tags: [3]\n", "a", "a.yaml"},
    };
    for (const auto& c : cases) {
        const auto col = import_ok(one_get("", c.operation));
        ASSERT_EQ(col.requests.size(), 1u) << c.operation;
        EXPECT_EQ(col.requests[0].request.name, c.name) << c.operation;
        EXPECT_EQ(col.requests[0].path.generic_string(), c.path) << c.operation;
    }
}

TEST(OpenApiImport, OrderOfVisitAndMethods) {
    // The document lists /b before /a and its methods out of order, to show that the result
    // follows sorted keys. The keys trace and parameters yield no request, while an operation that
    // is null (options: ~) still does.
    const auto col = import_ok(
        "openapi: 3.0.0\npaths:\n"
        "  /b:\n    put: {}\n    post: {}\n    get: {}\n    delete: {}\n    trace: {}\n    parameters: []\n"
        "    GET: {}\n"
        "  /a/{ id }/x{y:\n    options: ~\n");
    std::vector<std::string> names;
    for (const auto& r : col.requests) names.push_back(r.request.name);
    // Uppercase letters sort before lowercase ones, so the key GET comes ahead of delete, and get
    // follows after it. That is why "GET /b" appears twice with DELETE between. The name keeps the
    // path as written.
    EXPECT_EQ(names, (std::vector<std::string>{"OPTIONS /a/{ id }/x{y", "GET /b", "DELETE /b", "GET /b", "POST /b",
                                               "PUT /b"}));
    // Spaces inside the braces are dropped when a path parameter becomes a placeholder, and a
    // brace that is never closed is left alone.
    EXPECT_EQ(col.requests[0].request.url, "{{baseUrl}}/a/{{id}}/x{y");
    EXPECT_EQ(col.requests[0].request.method, kv::model::Method::options);
    EXPECT_EQ(col.requests[1].path.generic_string(), "get--b.yaml");
    // Both keys lead to the same file name, so the one visited second gets the suffix -2.
    EXPECT_EQ(col.requests[3].path.generic_string(), "get--b-2.yaml");
}

TEST(OpenApiImport, Parameters) {
    // The list mixes parameters shared by the path with those of the operation, and puts usable
    // examples next to ones that cannot become text. The operation's limit of 20 replaces the
    // shared 10, while the shared header survives because nothing overrides it.
    const auto col = import_ok(
        "openapi: 3.0.0\npaths:\n  /p:\n"
        "    parameters:\n"
        "      - {name: limit, in: query, example: 10}\n"
        "      - {name: shared, in: header, x-example: 2.5}\n"
        "    post:\n"
        "      parameters:\n"
        "        - {name: limit, in: query, example: 20}\n"
        "        - {name: flag, in: query, example: true}\n"
        "        - {name: map, in: query, example: {a: 1}}\n"
        "        - {name: first, in: query, example: ~, x-example: later}\n"
        "        - {name: nested, in: query, schema: {example: deep}}\n"
        "        - {name: id, in: path, example: 1}\n"
        "        - {name: c, in: cookie, example: 1}\n"
        "        - {in: query, example: 1}\n"
        "        - {name: f, in: formData, example: one}\n"
        "        - {name: f, in: formData}\n"
        "        - {name: body, in: body, schema: {type: object, properties: {n: {type: integer}}}}\n");
    ASSERT_EQ(col.requests.size(), 1u);
    const auto& r = col.requests[0].request;
    // A mapping or a null as example gives an empty value, and the null in "first" also keeps
    // x-example from being used. Parameters in path or cookie, and the one without a name, do not
    // show up here.
    EXPECT_EQ(r.params, (kv::model::StringMap{
                            {"first", ""}, {"flag", "true"}, {"limit", "20"}, {"map", ""}, {"nested", "deep"}}));
    EXPECT_EQ(r.headers, (kv::model::StringMap{{"shared", "2.5"}}));
    // Form parts are a list and not a map, so two parts named f both remain, in document order.
    ASSERT_EQ(r.form_data.size(), 2u);
    EXPECT_EQ(r.form_data[0].value, "one");
    EXPECT_EQ(r.form_data[1].value, "");
    // A form part makes the mode formdata; the body example stays.
    EXPECT_EQ(r.body_mode, kv::model::BodyMode::formdata);
    // The key is quoted because some YAML readers take a plain n for a boolean.
    EXPECT_EQ(yaml_text(r.body), "'n': 0\n");
}

TEST(OpenApiImport, RequestBodyMediaTypes) {
    struct Case { const char* body; const char* yaml; };
    // JSON is preferred over text/plain even when it is listed second. Within a media type,
    // example comes before examples, and examples before schema. An example that is null counts as
    // given, so the boolean schema beside it is not used; an examples entry without a value does
    // not count, so there the schema supplies true. The last row refers to a component that this
    // document does not contain.
    const Case cases[] = {
        {"{content: {text/plain: {example: hi}}}", "hi\n"},
        {"{content: {text/plain: {example: hi}, application/json: {example: {a: 1}}}}", "a: 1\n"},
        {"{content: {application/json: {examples: {one: {value: [1]}, two: {value: 2}}}}}", "- 1\n"},
        {"{content: {application/json: {examples: {one: {summary: s}}, schema: {type: boolean}}}}", "true\n"},
        {"{content: {application/json: {example: ~, schema: {type: boolean}}}}", "null\n"},
        {"{content: {}}", "<none>"},
        {"{$ref: '#/components/requestBodies/X'}", "<none>"},
    };
    for (const auto& c : cases) {
        const auto col = import_ok(one_get("", std::string("      requestBody: ") + c.body + "\n"));
        ASSERT_EQ(col.requests.size(), 1u) << c.body;
        EXPECT_EQ(yaml_text(col.requests[0].request.body), c.yaml) << c.body;
        EXPECT_EQ(col.requests[0].request.body_mode, kv::model::BodyMode::auto_);
        EXPECT_TRUE(col.requests[0].request.headers.empty());
    }
}

TEST(OpenApiImport, SuccessResponseIsTheLowestKeyByText) {
    struct Case { const char* responses; int status; const char* body; };
    // A key has to be a plain status code: default, 2XX, '3' and '299999' produce no example,
    // which the table marks with status -1. Unquoted numeric keys such as 204 work too. In the
    // Swagger 2.0 form, examples come before schema and JSON again before text/plain.
    const Case cases[] = {
        {"{'201': {}, '200': {}}", 200, "<none>"},
        {"{default: {}, 2XX: {}}", -1, ""},
        {"{default: {}, 2XX: {}, '204': {}, '200': {}}", 200, "<none>"},
        {"{204: {}}", 204, "<none>"},
        {"{'299999': {}, '3': {}}", -1, ""},
        {"{'200': {content: {application/json: {schema: {type: string, format: email}}}}}", 200, "user@example.com\n"},
        {"{'200': {examples: {text/plain: a, application/json: {k: v}}, schema: {type: integer}}}", 200, "k: v\n"},
        {"{'200': {examples: {text/plain: a}}}", 200, "a\n"},
        {"{'200': {schema: {type: array, items: {type: integer}}}}", 200, "- 0\n"},
    };
    for (const auto& c : cases) {
        const auto col = import_ok(one_get("", std::string("      responses: ") + c.responses + "\n"));
        ASSERT_EQ(col.requests.size(), 1u) << c.responses;
        const auto& ex = col.requests[0].request.examples;
        // This has to come before the size check below, since these rows expect no example at all.
        if (c.status < 0) {
            EXPECT_TRUE(ex.empty()) << c.responses;
            continue;
        }
        ASSERT_EQ(ex.size(), 1u) << c.responses;
        EXPECT_EQ(ex[0].name, "ok");
        EXPECT_EQ(ex[0].status, c.status) << c.responses;
        EXPECT_TRUE(ex[0].headers.empty());
        EXPECT_FALSE(ex[0].when.has_value());
        EXPECT_EQ(yaml_text(ex[0].body), c.body) << c.responses;
    }
}

TEST(OpenApiImport, CollectionFieldsAndFailures) {
    // An empty title is kept because it is a string; only a title of another type, such as the 5
    // below, falls back to "openapi-import".
    auto col = import_ok("openapi: 3.1.0\ninfo: {title: '', description: About}\npaths: {}\n");
    EXPECT_EQ(col.name, "");
    EXPECT_EQ(col.notes, "About");
    EXPECT_TRUE(col.requests.empty());
    EXPECT_TRUE(col.variables.empty());
    // JSON text goes through the same entry point as YAML.
    col = import_ok("{\"openapi\": \"3.0.0\", \"info\": {\"title\": 5}, \"paths\": {\"/x\": {\"get\": {\"description\": \"d\"}}}}");
    EXPECT_EQ(col.name, "openapi-import");
    ASSERT_EQ(col.requests.size(), 1u);
    EXPECT_EQ(col.requests[0].request.notes, "d");

    auto bad = import_openapi("openapi: 3.0.0\npaths: [a]\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), kv::base::app_error_new("import_error", "no paths in OpenAPI document"));
    // A document whose root is not a mapping is reported in the same way as one without usable
    // paths, not as a syntax error.
    bad = import_openapi("- just a list\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "no paths in OpenAPI document");
    bad = import_openapi("openapi: [\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "import_error");
    EXPECT_EQ(bad.error().message, "invalid OpenAPI document");
    ASSERT_TRUE(bad.error().detail.has_value());
    // For text that does not parse, the position goes into detail, which keeps the message itself
    // constant.
    EXPECT_NE(bad.error().detail->find(" at line "), std::string::npos) << *bad.error().detail;
}

// The body the importer makes for a POST whose JSON request body has `schema` (one line of flow
// YAML), in a document with the top-level keys `head`.
std::optional<Value> body_for(const std::string& head, const std::string& schema) {
    // The schema is placed on a single line after "schema:", so it must be flow YAML without line
    // breaks. The head comes first in the document and needs no openapi or swagger key for the
    // import to succeed.
    const auto col = import_ok(head + "paths:\n  /x:\n    post:\n      requestBody:\n        content:\n"
                               "          application/json:\n            schema: " + schema + "\n");
    EXPECT_EQ(col.requests.size(), 1u) << schema;
    // The check above only records a mismatch, so this return is what prevents indexing into an
    // empty list.
    if (col.requests.size() != 1) return std::nullopt;
    return col.requests[0].request.body;
}

TEST(ExampleFromSchema, Cases) {
    // The key 'a/b~c' holds both characters that a JSON Pointer must escape, ~1 for the slash and
    // ~0 for the tilde. Alias is a reference to a reference.
    const std::string doc =
        "components:\n  schemas:\n"
        "    Pet: {type: object, properties: {name: {type: string}, id: {type: integer, format: int64}}}\n"
        "    'a/b~c': {example: slashed}\n"
        "    Alias: {$ref: '#/components/schemas/Pet'}\n";
    struct Case { const char* schema; const char* yaml; };
    // An explicit example wins over default, enum and type, even if it does not fit the type. An
    // empty enum falls through to the type, and a schema without a known type gives "string". For
    // allOf the properties are merged: the string member adds nothing, and the later a: 2 replaces
    // the earlier 0 while keeping its place before b. An empty oneOf hides anyOf, so the type
    // decides. Format names are case-sensitive, so Email gives "string". Following Alias also ends
    // in "string", as the second reference is not followed.
    const Case cases[] = {
        {"{type: integer, example: text}", "text\n"},
        {"{type: integer, example: ~}", "null\n"},
        {"{type: integer, default: 4}", "4\n"},
        {"{type: integer, enum: []}", "0\n"},
        {"{enum: [b, a]}", "b\n"},
        {"{$ref: '#/components/schemas/Pet'}", "name: string\nid: 0\n"},
        {"{$ref: '#/components/schemas/a~1b~0c'}", "slashed\n"},
        {"{$ref: 'other.yaml#/Pet'}", "<none>"},
        {"{$ref: '#/components/schemas/Missing'}", "<none>"},
        {"{$ref: '#/components/schemas/Alias'}", "string\n"},
        {"{$ref: 5, type: boolean}", "true\n"},
        {"{allOf: [{properties: {a: {type: integer}}}, {type: string}, {properties: {b: {type: boolean}, a: {example: 2}}}]}",
         "a: 2\nb: true\n"},
        {"{allOf: []}", "{}\n"},
        {"{oneOf: [{type: string}, {type: object}]}", "string\n"},
        {"{oneOf: [], anyOf: [{type: integer}], type: boolean}", "true\n"},
        {"{anyOf: [{$ref: '#/components/schemas/Pet'}]}", "name: string\nid: 0\n"},
        {"{properties: {}}", "{}\n"},
        {"{}", "string\n"},
        {"true", "string\n"},
        {"{type: array}", "[]\n"},
        {"{type: number}", "0\n"},
        {"{type: string, format: uri}", "https://example.com\n"},
        {"{type: string, format: url}", "https://example.com\n"},
        {"{type: string, format: uuid}", "00000000-0000-4000-8000-000000000000\n"},
        {"{type: string, format: date}", "'2026-01-01'\n"},
        {"{type: string, format: date-time}", "'2026-01-01T00:00:00Z'\n"},
        {"{type: string, format: Email}", "string\n"},
        {"!custom {type: boolean}", "true\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_text(body_for(doc, c.schema)), c.yaml) << c.schema;
}

TEST(ExampleFromSchema, RecursiveSchemaEndsAtTheDepthLimit) {
    const std::string doc =
        "components:\n  schemas:\n"
        "    Node: {type: object, properties: {name: {type: string}, children: {type: array, items: "
        "{$ref: '#/components/schemas/Node'}}}}\n";
    const auto ex = body_for(doc, "{$ref: '#/components/schemas/Node'}");
    // Three nodes are written out in full and the fourth is cut to an empty mapping. The cut
    // yields {} and not a missing value, so the surrounding list stays well formed.
    EXPECT_EQ(yaml_text(ex),
              "name: string\nchildren:\n- name: string\n  children:\n  - name: string\n    children:\n    - {}\n");
}

// Containers count as well as their contents: {a: [1, 2]} gives 4, for the map, the list and two
// numbers.
std::size_t count_values(const Value& v) {
    std::size_t n = 1;
    if (v.is<kv::base::ValueMap>()) {
        for (const auto& [k, e] : v.as<kv::base::ValueMap>()) n += count_values(e);
    } else if (v.is<kv::base::ValueList>()) {
        for (const auto& e : v.as<kv::base::ValueList>()) n += count_values(e);
    }
    return n;
}

// A schema whose every property refers back to it multiplies at each level; the example stays
// bounded instead of exhausting memory.
TEST(ExampleFromSchema, SelfReferenceWithManyPropertiesStaysBounded) {
    std::string props;
    // The reference points at a key in the document root, outside components, which a local
    // pointer may do. The trailing comma left by the loop is valid in a flow mapping.
    for (int i = 0; i < 30; ++i) props += "p" + std::to_string(i) + ": {$ref: '#/S'}, ";
    const std::string doc = "S: {type: object, properties: {" + props + "}}\n";
    const auto ex = body_for(doc, "{$ref: '#/S'}");
    ASSERT_TRUE(ex.has_value());
    ASSERT_TRUE(ex->is<kv::base::ValueMap>());
    EXPECT_FALSE(ex->as<kv::base::ValueMap>().empty());
    // Depth alone would not be enough: four levels of 30 properties already make 30 * 30 * 30 * 30
    // = 810,000 values, so the total must be limited separately.
    EXPECT_LE(count_values(*ex), 200'000u);
}

}  // namespace

namespace {

// A whole OpenAPI 3 YAML document written as a new collection folder, and again beside it.
TEST(OpenApiImport, DocumentBecomesACollectionFolder) {
    kv::test::TempFolder tmp;
    // The document covers the parts that meet in one request file: a path parameter, a tag for the
    // folder, a query example that is not a string, and a response schema.
    const std::string doc =
        "openapi: 3.0.0\ninfo:\n  title: Pet Store\npaths:\n  /pets/{petId}:\n    get:\n      operationId: getPet\n"
        "      tags: [pets]\n      parameters:\n        - {name: verbose, in: query, example: true}\n"
        "      responses:\n        '200':\n          content:\n            application/json:\n"
        "              schema: {type: object, properties: {id: {type: integer}}}\n";
    kv::model::RequestFileLock lock;
    auto folder = kv::import::import_native_collection(lock, tmp.path(), doc);
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(*folder, tmp / "pet-store");
    // The whole text is compared, so key order and the writing of empty fields are part of what is
    // checked here.
    EXPECT_EQ(kv::test::read_text(tmp / "pet-store/collection.yaml"), "name: Pet Store\nvariables: {}\nauth: null\n");
    // The boolean example is stored as a string and therefore quoted, while id stays a number
    // because it comes from the schema's type.
    EXPECT_EQ(kv::test::read_text(tmp / "pet-store/pets/getpet.yaml"),
              "name: getPet\nmethod: GET\nurl: '{{baseUrl}}/pets/{{petId}}'\nheaders: {}\nauth: null\nparams:\n"
              "  verbose: 'true'\nbody: null\nexamples:\n- name: ok\n  status: 200\n  headers: {}\n  body:\n"
              "    id: 0\n  when: null\n");
    // Importing the same document again must not touch the first folder; the new one takes the
    // next free name.
    auto again = kv::import::import_native_collection(lock, tmp.path(), doc);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, tmp / "pet-store-2");
}

}  // namespace
