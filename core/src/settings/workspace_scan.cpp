/*
 * Builds the list of collections that the front end shows for a workspace, and writes it as JSON.
 * A failure of the workspace folder itself ends the scan with an error, while a failure of one
 * collection's metadata is stored in that collection's entry. Entries are paired with a sort key,
 * ordered, then stripped of the key.
 */
#include "settings/workspace_scan.hpp"

#include <algorithm>
#include <filesystem>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "model/collection.hpp"
#include "model/naming.hpp"

namespace kv::settings {

namespace fs = std::filesystem;

namespace {

std::string folder_name_text(const fs::path& folder) {
    // filename() returns a new path: keep it, not a reference into it.
    const fs::path file_name = folder.filename();
    const std::string& name = file_name.native();
    // filename() is empty for a path that ends in a separator, and bytes that are not UTF-8 cannot
    // stand in JSON text, so both get a fixed name.
    if (name.empty() || !base::is_valid_utf8(name)) return "Invalid collection";
    return name;
}

}  // namespace

base::Result<std::vector<ScanEntryDto>> scan_workspace(std::string_view root) {
    auto workspace = base::require_existing_dir(root);
    if (!workspace) return base::fail(std::move(workspace.error()));
    if (model::lies_in_staging_folder(*workspace)) return base::fail(model::staging_folder_refused(*workspace));
    auto folders = model::list_collection_folders(*workspace);
    if (!folders) return base::fail(std::move(folders.error()));

    // Holds the lower-cased name so that it is made once per entry, not in each comparison: "beta"
    // and "Alpha" sort as "Alpha", "beta".
    struct Keyed {
        std::string key;
        ScanEntryDto entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(folders->size());
    for (const fs::path& folder : *folders) {
        // The folder's name is the fallback, replaced only when the metadata reads.
        ScanEntryDto entry{base::path_display(folder), folder_name_text(folder), std::nullopt};
        auto meta = model::read_collection_meta(folder);
        if (meta) {
            entry.name = std::move(meta->name);
        } else {
            entry.error = base::app_error_text(meta.error());
        }
        // Braces evaluate left to right, so the key is built before entry is moved from.
        keyed.push_back(Keyed{base::ascii_lower(entry.name), std::move(entry)});
    }
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

    std::vector<ScanEntryDto> entries;
    entries.reserve(keyed.size());
    for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
    return entries;
}

void write_json(base::JsonWriter& w, const ScanEntryDto& entry) {
    w.begin_object();
    w.member("root", entry.root);
    w.member("name", entry.name);
    w.key("error");
    if (entry.error) {
        w.string(*entry.error);
    } else {
        w.null();
    }
    w.end_object();
}

std::expected<std::string, std::string> write_scan_entries_reply(const std::vector<ScanEntryDto>& entries) {
    return base::to_json_text(entries);
}

}  // namespace kv::settings
