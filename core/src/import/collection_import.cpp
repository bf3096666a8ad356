#include "import/collection_import.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "import/detect.hpp"
#include "import/native_export.hpp"
#include "model/naming.hpp"

namespace kv::import {

namespace fs = std::filesystem;

base::Result<fs::path> write_new_import(model::RequestFileLock& lock, const fs::path& parent,
                                        const ImportedCollection& collection,
                                        const std::optional<std::string>& openapi_url) {
    auto folder = model::create_unique_folder(parent, collection.name, "imported-collection");
    if (!folder) return base::fail(std::move(folder.error()));
    if (auto written = write_imported_collection(lock, *folder, collection, openapi_url); !written) {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
        return base::fail(std::move(written.error()));
    }
    return folder;
}

base::Result<fs::path> import_native_collection(model::RequestFileLock& lock, const fs::path& parent, std::string_view text,
                                                const std::optional<std::string>& openapi_url) {
    text = without_byte_order_mark(text);
    if (auto native = parse_native_collection_text(text)) {
        return import_native_collection_value(lock, parent, *native, openapi_url);
    }
    auto format = detect_import_format(text);
    if (!format) return base::fail(std::move(format.error()));
    auto imported = import_text(*format, text);
    if (!imported) return base::fail(std::move(imported.error()));
    return write_new_import(lock, parent, *imported, openapi_url);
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
