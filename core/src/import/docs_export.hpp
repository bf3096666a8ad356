#pragma once
// A collection's documentation, to be read or published: a Markdown document, or an OpenAPI
// 3.0.3 document in YAML. Both only read the loaded collection; neither writes a secret kept in
// the credential store, an auth's credentials, nor a header that carries credentials.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/value.hpp"
#include "model/collection.hpp"

namespace kv::import {

// The reply of the documentation export: the file written and the export's warnings.
struct ExportResultDto {
    std::string path;
    std::vector<std::string> warnings;
};

// Headers left out of both documents: "authorization", "proxy-authorization" and "cookie" in any
// letter case; `openapi` also leaves out "content-type", which the request body states.
bool docs_header_hidden(std::string_view name, bool openapi);

// The Markdown document: title, notes, variables (keychain values by their key only),
// environment names, then the requests grouped by folder (top level first as "Requests", then
// the folders in byte order), each with its method, name, URL, notes, query, headers, kind of
// auth, body, form fields, captures and examples. Nothing is escaped. Cannot fail.
std::string export_markdown_docs(const model::Collection& collection);

// The body block of a structured value: an array or object in its JSON form as two-space JSON
// with keys in byte order in a json fence; a text as it is, anything else (a mapping with a key
// that is not text included) as trimmed YAML, in a plain fence.
void write_body_block(std::string& out, const base::Value& body);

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
