#include "import/collection_import.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/system.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "import/detect.hpp"
#include "import/native_export.hpp"
#include "import/openapi.hpp"
#include "import/yaml_json.hpp"
#include "model/naming.hpp"
#include "model/request_files.hpp"

namespace kv::import {

namespace fs = std::filesystem;

namespace {

// Whether a text read as JSON is a native collection export: an object whose "format" is the
// string "kelvanore.collection".
bool is_native_export(const ImportSource& source) {
    if (!source.json || !source.document || !source.document->is<base::ValueMap>()) return false;
    for (const auto& [key, value] : source.document->as<base::ValueMap>()) {
        if (key.is<std::string>() && key.as<std::string>() == "format") {
            return value.is<std::string>() && value.as<std::string>() == collection_export_format;
        }
    }
    return false;
}

// An OpenAPI document is written as it is converted: each request goes to its file when it is
// made, and the document is let go before collection.yaml is written, so that the document's tree
// and the whole collection never fill memory together (bench_import_openapi, 99 MB document on
// two cores: the import's peak 632 MiB with the collection made whole first, 510 MiB so).
std::optional<base::Result<fs::path>> write_openapi_import(model::RequestFileLock& lock, const fs::path& parent,
                                                           ImportSource& source,
                                                           const std::optional<std::string>& openapi_url) {
    const std::optional<std::string> name = openapi_collection_name(*source.document);
    if (!name) return std::nullopt;
    std::optional<base::Value> document(std::move(*source.document));
    source.document = std::unexpected(std::string());
    return model::publish_staged_folder(parent, *name, "imported-collection", [&](const fs::path& staging) -> base::Status {
        auto collection = import_openapi_document_into(*document, [&](ImportedRequest&& entry) {
            return model::write_staged_request_file(staging, entry.path, entry.request);
        });
        // The freed tree is given back to the system before the collection is written and
        // loaded again: its pages would otherwise stay with the heap, scattered among the
        // requests' small chunks, and the loading threads' own heaps would grow on top of them
        // (the 99 MB document of bench_import_openapi imported and loaded in one process: the
        // load's peak 517 MiB so, 248 MiB given back).
        document.reset();
        base::release_free_memory();
        if (!collection) return base::fail(std::move(collection.error()));
        return write_imported_collection(lock, staging, *collection, openapi_url, ImportWrite::staged);
    });
}

base::Result<fs::path> import_source_collection(model::RequestFileLock& lock, const fs::path& parent, ImportSource& source,
                                                const std::optional<std::string>& openapi_url) {
    if (is_native_export(source)) {
        const nlohmann::ordered_json value = json_from_structured(std::move(*source.document));
        return import_native_collection_value(lock, parent, value, openapi_url);
    }
    auto format = detect_source_format(source);
    if (!format) return base::fail(std::move(format.error()));
    if (*format == ImportFormat::openapi && source.document) {
        if (auto written = write_openapi_import(lock, parent, source, openapi_url)) return std::move(*written);
    }
    auto imported = import_source_document(*format, source);
    if (!imported) return base::fail(std::move(imported.error()));
    return write_new_import(lock, parent, *imported, openapi_url);
}

}  // namespace

base::Result<fs::path> write_new_import(model::RequestFileLock& lock, const fs::path& parent,
                                        const ImportedCollection& collection,
                                        const std::optional<std::string>& openapi_url) {
    return model::publish_staged_folder(parent, collection.name, "imported-collection", [&](const fs::path& staging) {
        return write_imported_collection(lock, staging, collection, openapi_url, ImportWrite::staged);
    });
}

base::Result<fs::path> import_native_collection(model::RequestFileLock& lock, const fs::path& parent, std::string_view text,
                                                const std::optional<std::string>& openapi_url) {
    ImportSource source = read_import_source(text);
    return import_source_collection(lock, parent, source, openapi_url);
}

base::Result<fs::path> import_downloaded_collection(model::RequestFileLock& lock, const fs::path& parent,
                                                    std::string_view text, const std::string& url) {
    ImportSource source = read_import_source(text);
    std::optional<std::string> address;
    if (!is_native_export(source)) {
        if (auto format = detect_source_format(source); format && *format == ImportFormat::openapi) address = url;
    }
    return import_source_collection(lock, parent, source, address);
}

std::optional<fs::path> find_bruno_collection_root(const fs::path& file) {
    const fs::path name = file.filename();
    const std::string& text = name.native();
    if (text.empty() || text == "." || text == ".." || !base::is_valid_utf8(text)) return std::nullopt;
    if (text != "bruno.json" && !text.ends_with(".bru")) return std::nullopt;
    fs::path folder = file.parent_path();
    while (true) {
        std::error_code ec;
        if (fs::is_regular_file(folder / "bruno.json", ec)) return folder;
        fs::path up = folder.parent_path();
        if (up.empty() || up == folder) return std::nullopt;
        folder = std::move(up);
    }
}

base::Result<fs::path> import_chosen_file(model::RequestFileLock& lock, const fs::path& parent, const fs::path& file) {
    if (auto bruno_root = find_bruno_collection_root(file)) {
        auto imported = import_bruno_folder_entry(*bruno_root);
        if (!imported) return base::fail(std::move(imported.error()));
        return write_new_import(lock, parent, *imported);
    }
    auto text = base::read_utf8_file(file);
    if (!text) return base::fail(base::io_error_for_path(file, text.error()));
    return import_native_collection(lock, parent, *text);
}

}  // namespace kv::import
