/*
 * Recognises the format of a pasted or loaded import text and passes it to the matching importer.
 * Reading comes first: it either settles the format from the opening characters or parses the text
 * once into a structured value. Detection then looks at that format or at the value's top-level
 * keys, and the import step reuses the parsed value where an importer accepts one. Otherwise the
 * importer gets the plain text again. The import step empties the source's document, so detection
 * has to run before it on the same source.
 */
#include "import/detect.hpp"

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_structured.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "base/value.hpp"
#include "base/yaml_value.hpp"
#include "import/bruno.hpp"
#include "import/curl.hpp"
#include "import/insomnia.hpp"
#include "import/openapi.hpp"
#include "import/postman_collection.hpp"
#include "import/yaml_json.hpp"

namespace kv::import {

namespace {

base::AppError unknown_format() {
    return base::app_error_new("unknown_format",
                               "cannot detect format (supported: Postman v2.x collection or environment, OpenAPI 3, "
                               "Swagger 2.0, Insomnia v4/v5, Bruno .bru request, cURL)");
}

// A tagged value counts as the value it tags.
const base::Value& untagged(const base::Value& value) {
    // A pointer walks the chain because a reference cannot be rebound; tags nested in tags are all
    // peeled off.
    const base::Value* v = &value;
    while (v->is<base::Tagged>()) v = v->as<base::Tagged>().value.get();
    return *v;
}

// Scans the entries in order, so the first of two equal keys wins. The result points into
// `mapping`, already untagged, and lives only as long as it does; null means no such key or not a
// mapping.
const base::Value* lookup(const base::Value& mapping, std::string_view key) {
    const base::Value& m = untagged(mapping);
    if (!m.is<base::ValueMap>()) return nullptr;
    for (const auto& [k, v] : m.as<base::ValueMap>()) {
        const base::Value& name = untagged(k);
        if (name.is<std::string>() && name.as<std::string>() == key) return &untagged(v);
    }
    return nullptr;
}

// Null also for a value that is present but not text, so a version read as a number fails the
// string tests in detect_source_format.
const std::string* text_at(const base::Value& mapping, std::string_view key) {
    const base::Value* v = lookup(mapping, key);
    return v != nullptr && v->is<std::string>() ? &v->as<std::string>() : nullptr;
}

// The separator is part of the test so that a word such as "curly" is not taken for the command.
bool is_curl_command(std::string_view text) {
    return text == "curl" || text.starts_with("curl ") || text.starts_with("curl\t");
}

}  // namespace

std::expected<base::Value, std::string> read_import_document(std::string_view text) {
    // The YAML reader refuses characters that JSON allows in strings (DEL, C1 controls, U+FFFE),
    // so a JSON text is read by the JSON reader alone.
    if (auto json = base::parse_json_structured(text)) return std::move(*json);
    return base::value_from_yaml(text);
}

ImportSource read_import_source(std::string_view text) {
    ImportSource source;
    // `source.text` is a view, not a copy: the caller's buffer must outlive the ImportSource.
    source.text = without_byte_order_mark(text);
    // Leading white space only: trailing white space stays part of the text.
    const std::string_view trimmed = base::trim_unicode_space(source.text);
    // The trimmed view starts inside `source.text`, so the pointer difference is the count of
    // leading bytes to drop: for "  curl x " it is 2, and `rest` is "curl x " with its last space
    // kept.
    const std::string_view rest = source.text.substr(static_cast<std::size_t>(trimmed.data() - source.text.data()));
    if (is_curl_command(rest)) {
        source.early = ImportFormat::curl;
    } else if (is_bru_request(rest)) {
        source.early = ImportFormat::bruno_request;
    } else if (auto json = base::parse_json_structured(rest)) {
        // The YAML reader refuses characters that JSON allows in strings (DEL, C1 controls,
        // U+FFFE), so a JSON text is read by the JSON reader alone.
        source.document = std::move(*json);
        source.json = true;
    } else {
        // A failed read is no error yet; the message stays in `document` for detect_source_format
        // to judge.
        source.document = base::value_from_yaml(rest);
    }
    return source;
}

base::Result<ImportFormat> detect_source_format(const ImportSource& source) {
    // This must come before the document test: an early format leaves `document` at its default
    // error, which would end as "unknown_format".
    if (source.early) return *source.early;
    if (!source.document) {
        // A document that is YAML but expands past what its aliases may replay has a format, one
        // that cannot be read: the reader's message says why.
        if (base::is_alias_limit_message(source.document.error())) {
            return base::fail(base::app_error_with_detail("import_error", "cannot read the YAML document", source.document.error()));
        }
        return base::fail(unknown_format());
    }
    const base::Value& top = *source.document;
    // The dot matters: "3.0.3" passes and "30" does not.
    if (const std::string* v = text_at(top, "openapi"); v != nullptr && v->starts_with("3.")) return ImportFormat::openapi;
    if (const std::string* v = text_at(top, "swagger"); v != nullptr && *v == "2.0") return ImportFormat::openapi;
    if (const std::string* v = text_at(top, "_type"); v != nullptr && *v == "export") return ImportFormat::insomnia;
    if (const std::string* v = text_at(top, "type"); v != nullptr && v->starts_with("collection.insomnia.rest/")) {
        return ImportFormat::insomnia;
    }
    if (const base::Value* info = lookup(top, "info"); info != nullptr && info->is<base::ValueMap>()) {
        const std::string* schema = text_at(*info, "schema");
        if (schema != nullptr && schema->find("postman") != std::string::npos) return ImportFormat::postman_collection;
    }
    if (lookup(top, "_postman_variable_scope") != nullptr) return ImportFormat::postman_environment;
    // The weakest test comes last, since "values" and "name" are common keys; an "item" key rules
    // the environment out.
    if (const base::Value* values = lookup(top, "values");
        values != nullptr && values->is<base::ValueList>() && lookup(top, "name") != nullptr && lookup(top, "item") == nullptr) {
        return ImportFormat::postman_environment;
    }
    return base::fail(unknown_format());
}

base::Result<ImportFormat> detect_import_format(std::string_view text) {
    return detect_source_format(read_import_source(text));
}

base::Result<ImportedCollection> import_source_document(ImportFormat format, ImportSource& source) {
    // An early format or a failed read has no document and goes straight to the text importers
    // below.
    if (source.document) {
        if (format == ImportFormat::openapi) {
            base::Value document = std::move(*source.document);
            // Replacing the moved-from value with an error keeps a later call from importing an
            // emptied document; such a call parses `source.text` again instead.
            source.document = std::unexpected(std::string());
            return import_openapi_document(document);
        }
        // Only a value from the JSON reader is turned back into JSON here; an Insomnia document
        // read as YAML goes to its importer as text.
        if (source.json && (format == ImportFormat::postman_collection || format == ImportFormat::insomnia)) {
            const nlohmann::ordered_json document = json_from_structured(std::move(*source.document));
            source.document = std::unexpected(std::string());
            return format == ImportFormat::insomnia ? import_insomnia_json(document)
                                                    : import_postman_collection_json(document);
        }
    }
    return import_text(format, source.text);
}

base::Result<ImportedCollection> import_text(ImportFormat format, std::string_view text) {
    // Needed for callers that come here directly; text from an ImportSource has already lost its
    // mark.
    text = without_byte_order_mark(text);
    switch (format) {
        case ImportFormat::postman_collection: return import_postman_collection(text);
        case ImportFormat::postman_environment:
            return base::fail(base::app_error_new(
                "import_error", "this file is a Postman environment: use Import environment on the target collection"));
        case ImportFormat::openapi: return import_openapi(text);
        case ImportFormat::insomnia: return import_insomnia(text);
        case ImportFormat::curl: return import_curl(text);
        case ImportFormat::bruno_request: return import_bruno_request(text);
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration.
    return base::fail(unknown_format());
}

base::Result<ImportedCollection> import_bruno_folder_entry(const std::filesystem::path& folder) {
    return import_bruno_folder(folder);
}

}  // namespace kv::import
