// Template URLs: the shape of an address kept unresolved, OpenAPI paths and route keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/template_url.hpp"

using namespace kv::model;

// Splits an address without filling in its variables. The fields in each expected value are
// origin, path, base variable and query. An absent query is nullopt, while a trailing `?` gives an
// empty one.
TEST(TemplateUrl, ParsesOriginPathBaseVariableAndQuery) {
    using O = std::optional<std::string>;
    struct Case {
        const char* address;
        TemplateUrl want;
    };
    // The first `?` is cut off before braces are matched: `{{base?x}}` leaves the unclosed
    // `{{base`, which becomes a path, and the query `x}}`. A path without a leading slash gains
    // one, so `{{host}}:8080/api` gives `/:8080/api`. An origin with `://` runs to the next slash,
    // even when the marker is not at the start.
    const Case cases[] = {
        {"{{baseUrl}}/users/{{id}}?page=2", {"{baseUrl}", "/users/{{id}}", O("baseUrl"), O("page=2")}},
        {"{{ base }}", {"{base}", "/", O("base"), std::nullopt}},
        {"{{\u00a0base\u3000}}/x", {"{base}", "/x", O("base"), std::nullopt}},
        {"{{base", {"", "/{{base", std::nullopt, std::nullopt}},
        {"{{base?x}}", {"", "/{{base", std::nullopt, O("x}}")}},
        {"proto://host:8443/api/items/", {"proto://host:8443", "/api/items/", std::nullopt, std::nullopt}},
        {"proto://host", {"proto://host", "/", std::nullopt, std::nullopt}},
        {"proto://u:p@host/?", {"proto://u:p@host", "/", std::nullopt, O("")}},
        {"users/{{id}}?", {"", "/users/{{id}}", std::nullopt, O("")}},
        {"/proxy/proto://x/y", {"/proxy/proto://x", "/y", std::nullopt, std::nullopt}},
        {"{{host}}:8080/api", {"{host}", "/:8080/api", O("host"), std::nullopt}},
        {"{{}}//a?b?c", {"{}", "//a", O(""), O("b?c")}},
        {"", {"", "/", std::nullopt, std::nullopt}},
        {"?q", {"", "/", std::nullopt, O("q")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_template_url(c.address), c.want) << c.address;
    }
}

TEST(TemplateUrl, OpenApiPathsAndCanonicalRoutePaths) {
    using L = std::vector<std::string>;
    struct Case {
        const char* path;
        OpenApiPath openapi;
        const char* canonical;
    };
    // Two `{{id}}` list the name twice, but a repeated name is listed once where single braces are
    // involved. The canonical form empties closed braces, drops trailing slashes and ensures a
    // leading one, so `items///` becomes `/items`. Unclosed braces stay as they are in both forms.
    const Case cases[] = {
        {"/users/{{ id }}/posts/{{postId}}", {"/users/{id}/posts/{postId}", L{"id", "postId"}}, "/users/{}/posts/{}"},
        {"/a/{{id}}/b/{{id}}", {"/a/{id}/b/{id}", L{"id", "id"}}, "/a/{}/b/{}"},
        {"/a/{id}/b/{{id}}", {"/a/{id}/b/{id}", L{"id"}}, "/a/{}/b/{}"},
        {"/a/{x}/{}/{x}", {"/a/{x}/{}/{x}", L{"x", ""}}, "/a/{}/{}/{}"},
        {"/files/{{name", {"/files/{{name", L{}}, "/files/{{name"},
        {"/f/{{a}}/{{b", {"/f/{a}/{{b", L{"a"}}, "/f/{}/{{b"},
        {"/f/{open", {"/f/{open", L{}}, "/f/{open"},
        {"items///", {"items///", L{}}, "/items"},
        {"/", {"/", L{}}, "/"},
        {"", {"", L{}}, "/"},
        {"///", {"///", L{}}, "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_openapi_path(c.path), c.openapi) << c.path;
        EXPECT_EQ(canonical_route_path(c.path), c.canonical) << c.path;
    }
}

// A key is the method and the canonical path. Requests that differ just in origin, query,
// parameter name or trailing slash therefore share one, as the first two addresses do.
TEST(TemplateUrl, RouteKeysIgnoreOriginQueryAndParameterStyle) {
    EXPECT_EQ(route_key_for_url(Method::get, "{{baseUrl}}/users/{{id}}/"), "GET /users/{}");
    EXPECT_EQ(route_key_for_url(Method::get, "proto://h/users/{userId}"), "GET /users/{}");
    EXPECT_EQ(route_key_for_url(Method::delete_, "{{b}}/users/{{id}}?force=1"), "DELETE /users/{}");
    EXPECT_EQ(route_key_for_url(Method::options, "{{b}}"), "OPTIONS /");
    EXPECT_EQ(route_key_for_url(Method::patch, "Users/X"), "PATCH /Users/X") << "letter case is kept";
}
