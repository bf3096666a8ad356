#pragma once
// The OpenAPI 3 and Swagger 2.0 importer: one request per operation of a JSON or YAML document,
// with example values built from the document's schemas.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/value.hpp"

namespace kv::import {

struct ImportedCollection;
struct ImportedRequest;

// The document's text to a collection: "import_error" "invalid OpenAPI document" when it does not
// read, "no paths in OpenAPI document" when it has no `paths` mapping (a document with `webhooks`
// and no `paths` key gives an empty collection whose notes say so).
base::Result<ImportedCollection> import_openapi(std::string_view text);

// The same for a document already read (read_import_document).
base::Result<ImportedCollection> import_openapi_document(const base::Value& document);

// The name of the collection import_openapi_document makes of a document that has a `paths`
// mapping; nothing for one without (its import makes no requests or fails).
std::optional<std::string> openapi_collection_name(const base::Value& document);

// import_openapi_document handing each request to `sink` as soon as it is made, in order, rather
// than keeping it: the collection comes back without requests. The first failure of `sink` ends
// the import with that failure.
using ImportedRequestSink = std::function<base::Status(ImportedRequest&&)>;
base::Result<ImportedCollection> import_openapi_document_into(const base::Value& document, const ImportedRequestSink& sink);

}  // namespace kv::import
