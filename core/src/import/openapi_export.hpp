#pragma once
// The OpenAPI 3.0.3 document of a collection, in YAML.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/collection.hpp"

namespace kv::import {

struct OpenApiExport {
    std::string text;
    std::vector<std::string> warnings;  // one per skipped duplicate operation, in the order met
};

// The server default of a base-address variable that the collection gives no plain value.
inline constexpr std::string_view openapi_default_server = "http://localhost:8080";

// The collection as an OpenAPI 3.0.3 document: one operation per request (the first of several
// with one method and path wins, the others become warnings), servers from the request origins,
// parameters from the path placeholders, the query and the headers, the body and the saved
// examples as examples, a security scheme per kind of request auth without its credentials.
// "export_error" "cannot serialize OpenAPI document" when the YAML cannot be written.
base::Result<OpenApiExport> export_openapi(const model::Collection& collection);

}  // namespace kv::import
