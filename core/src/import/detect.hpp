#pragma once
// Which foreign format an import text is in, and the hand-off of the text to that format's
// importer; with them the entry through which a Bruno collection folder reaches its importer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/value.hpp"
#include "import/imported_collection.hpp"

namespace kv::import {

enum class ImportFormat { postman_collection, postman_environment, openapi, insomnia, curl, bruno_request };

// A document of an import as a structured value: a JSON text through the JSON reader (members in
// text order), any other text through the YAML reader; the error is the YAML reader's.
std::expected<base::Value, std::string> read_import_document(std::string_view text);

// The first test that holds, in order: a cURL command line ("curl" alone, or followed by a space
// or a tab, after leading white space); a Bruno request; then, on the text read as one document
// (read_import_document), the top-level keys "openapi" (a text "3..."), "swagger" ("2.0"), "_type" ("export"),
// "type" ("collection.insomnia.rest/..."), "info" -> "schema" (a text holding "postman"),
// "_postman_variable_scope", or "values" (a list) with "name" and without "item". A YAML text whose
// aliases expand past what the reader allows fails with "import_error" "cannot read the YAML
// document" and the reader's message as detail; anything else is "unknown_format".
base::Result<ImportFormat> detect_import_format(std::string_view text);

// An import text read once: detection and the importer share what was read, so that a large
// document is parsed only one time. `text` is the text without a byte order mark; `early` is a
// format known before any reading (cURL, Bruno request); otherwise `document` is what
// read_import_document gave, and `json` tells whether the JSON reader read it.
struct ImportSource {
    std::string_view text;
    std::optional<ImportFormat> early;
    std::expected<base::Value, std::string> document = std::unexpected(std::string());
    bool json = false;
};

ImportSource read_import_source(std::string_view text);

// detect_import_format on a source read once.
base::Result<ImportFormat> detect_source_format(const ImportSource& source);

// import_text on a source read once; the document is moved out of it.
base::Result<ImportedCollection> import_source_document(ImportFormat format, ImportSource& source);

// The importer of `format` on the text as received; a Postman environment is refused (it is
// imported into an existing collection, not as one).
base::Result<ImportedCollection> import_text(ImportFormat format, std::string_view text);

// The Bruno collection folder through its importer.
base::Result<ImportedCollection> import_bruno_folder_entry(const std::filesystem::path& folder);

}  // namespace kv::import
