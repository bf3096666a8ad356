#pragma once
// The OpenAPI 3 and Swagger 2.0 importer: one request per operation of a JSON or YAML document,
// with example values built from the document's schemas.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/value.hpp"

namespace kv::import {

struct ImportedCollection;

// The document's text to a collection: "import_error" "invalid OpenAPI document" when it does not
// read, "no paths in OpenAPI document" when it has no `paths` mapping (a document with `webhooks`
// and no `paths` key gives an empty collection whose notes say so).
base::Result<ImportedCollection> import_openapi(std::string_view text);

// The same for a document already read (read_import_document).
base::Result<ImportedCollection> import_openapi_document(const base::Value& document);

}  // namespace kv::import
