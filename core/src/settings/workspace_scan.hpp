#pragma once
// Listing the collection folders of a workspace folder for the front end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/json_write.hpp"

namespace kv::settings {

// One collection folder found in a workspace folder.
struct ScanEntryDto {
    std::string root;                  // the folder's full path as text
    std::string name;                  // the collection's name, else the folder's
    std::optional<std::string> error;  // why collection.yaml does not read; none when it does

    bool operator==(const ScanEntryDto&) const = default;
};

// The collection folders directly in the folder `root` (checked and made canonical first), one
// entry each, sorted by name with ASCII letters lower-cased, stable over the folders' path
// order. A collection.yaml that does not read gives an entry with its error text, never a failure.
base::Result<std::vector<ScanEntryDto>> scan_workspace(std::string_view root);

void write_json(base::JsonWriter& w, const ScanEntryDto& entry);

// The compact reply of workspace_scan: [{"root","name","error"},...], error null when absent.
std::expected<std::string, std::string> write_scan_entries_reply(const std::vector<ScanEntryDto>& entries);

}  // namespace kv::settings
