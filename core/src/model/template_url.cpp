/*
 * Takes an unresolved address apart by plain text search and reduces its path to a comparable
 * shape. A route key runs through the whole chain: parse_template_url isolates the path,
 * to_openapi_path turns double braces into single ones, and canonical_route_path blanks the names.
 * Malformed input falls through as literal text.
 */
#include "model/template_url.hpp"

#include <algorithm>

#include "base/record.hpp"
#include "base/text.hpp"
#include "model/request_json.hpp"

namespace kv::model {

TemplateUrl parse_template_url(std::string_view address) {
    TemplateUrl out;
    std::string_view part = address;
    // The query is cut off first, so a "://" or "}}" inside it cannot be taken for part of the
    // origin.
    if (const std::size_t q = address.find('?'); q != std::string_view::npos) {
        out.query = std::string(address.substr(q + 1));
        part = address.substr(0, q);
    }
    std::string_view path = part;
    // "{{ baseUrl }}/users" gives base_variable "baseUrl", origin "{baseUrl}" and path "/users".
    // Without a closing "}}" the origin stays empty and the whole part becomes the path.
    if (part.starts_with("{{")) {
        if (const std::size_t close = part.find("}}", 2); close != std::string_view::npos) {
            const std::string_view name = base::trim_unicode_space(part.substr(2, close - 2));
            out.base_variable = std::string(name);
            out.origin = "{" + std::string(name) + "}";
            path = part.substr(close + 2);
        }
    } else if (const std::size_t scheme = part.find("://"); scheme != std::string_view::npos) {
        const std::size_t slash = part.find('/', scheme + 3);
        out.origin = std::string(part.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : part.substr(slash);
    }
    if (!path.starts_with('/')) out.path = "/";
    out.path += path;
    return out;
}

OpenApiPath to_openapi_path(std::string_view path) {
    OpenApiPath out;
    std::string_view rest = path;
    for (;;) {
        const std::size_t open = rest.find("{{");
        if (open == std::string_view::npos) break;
        const std::size_t close = rest.find("}}", open + 2);
        // An unclosed "{{" and everything after it are copied unchanged.
        if (close == std::string_view::npos) break;
        const std::string_view name = base::trim_unicode_space(rest.substr(open + 2, close - open - 2));
        out.path += rest.substr(0, open);
        out.path += '{';
        out.path += name;
        out.path += '}';
        // Added without a duplicate check: a placeholder used twice is listed twice.
        out.params.emplace_back(name);
        rest.remove_prefix(close + 2);
    }
    out.path += rest;
    // Names already written in single braces (the OpenAPI style) join the list once each.
    std::string_view scan = out.path;
    // This pass also meets the names rewritten above, so the lookup in params keeps them from
    // being added again.
    for (;;) {
        const std::size_t open = scan.find('{');
        if (open == std::string_view::npos) break;
        const std::size_t close = scan.find('}', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view name = scan.substr(open + 1, close - open - 1);
        if (std::find(out.params.begin(), out.params.end(), name) == out.params.end()) out.params.emplace_back(name);
        scan.remove_prefix(close + 1);
    }
    return out;
}

std::string canonical_route_path(std::string_view path) {
    // Kept in a named string because `rest` below is a view into it.
    const std::string rewritten = to_openapi_path(path).path;
    std::string shape;
    std::string_view rest = rewritten;
    for (;;) {
        const std::size_t open = rest.find('{');
        if (open == std::string_view::npos) break;
        const std::size_t close = rest.find('}', open + 1);
        if (close == std::string_view::npos) break;
        shape += rest.substr(0, open);
        // Dropping the name makes "/users/{{id}}/" and "/users/{userId}" both end as "/users/{}".
        shape += "{}";
        rest.remove_prefix(close + 1);
    }
    shape += rest;
    while (!shape.empty() && shape.back() == '/') shape.pop_back();
    // A path of slashes alone was stripped to nothing above.
    if (shape.empty()) return "/";
    if (shape.front() != '/') shape.insert(shape.begin(), '/');
    return shape;
}

std::string route_key_for_url(Method method, std::string_view address) {
    std::string key(base::enum_name(method));
    key += ' ';
    key += canonical_route_path(parse_template_url(address).path);
    return key;
}

}  // namespace kv::model
