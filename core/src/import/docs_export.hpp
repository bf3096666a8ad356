#pragma once
// A collection's documentation, to be read or published: a Markdown document
// (markdown_docs.hpp), or an OpenAPI 3.0.3 document in YAML (openapi_export.hpp). Both only read
// the loaded collection; neither writes a secret kept in the credential store, an auth's
// credentials, nor a header that carries credentials. This is what the two share.

#include <string>
#include <string_view>
#include <vector>

namespace kv::import {

// The reply of the documentation export: the file written and the export's warnings.
struct ExportResultDto {
    std::string path;
    std::vector<std::string> warnings;
};

// Headers left out of both documents: "authorization", "proxy-authorization" and "cookie" in any
// letter case; `openapi` also leaves out "content-type", which the request body states.
bool docs_header_hidden(std::string_view name, bool openapi);

}  // namespace kv::import
