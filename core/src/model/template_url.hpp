#pragma once
// The shape of a request address kept unresolved, as in "{{baseUrl}}/users/{{id}}": its origin,
// path, leading base-address placeholder and query; the path as an OpenAPI path with its
// parameters; and the route key that compares two addresses by method and path shape. Pure text
// operations: nothing is resolved, decoded or changed in case, and nothing fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/request.hpp"

namespace kv::model {

struct TemplateUrl {
    // "scheme://host[:port]" as written, "{name}" for a leading placeholder, or empty.
    std::string origin;
    // Always begins with "/".
    std::string path;
    // The trimmed name of a placeholder at the very start of the address.
    std::optional<std::string> base_variable;
    // Everything after the first "?", possibly empty; absent without a "?".
    std::optional<std::string> query;

    bool operator==(const TemplateUrl&) const = default;
};

TemplateUrl parse_template_url(std::string_view address);

struct OpenApiPath {
    std::string path;                 // "{{ id }}" written as "{id}"
    std::vector<std::string> params;  // every placeholder in order, then single-brace names not yet listed

    bool operator==(const OpenApiPath&) const = default;
};

OpenApiPath to_openapi_path(std::string_view path);

// The path's route shape: every parameter as "{}", no "/" at the end, "/" when nothing is left.
std::string canonical_route_path(std::string_view path);

// "METHOD /canonical/path" of an address; origin and query play no part.
std::string route_key_for_url(Method method, std::string_view address);

}  // namespace kv::model
