#include "app/import_targets.hpp"

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/folder_listing.hpp"
#include "base/text_file.hpp"
#include "model/naming.hpp"

namespace kv::app {

namespace fs = std::filesystem;

namespace {

// A record holds one absolute path; the longest a Linux path can be, and a line break.
constexpr std::size_t max_record_bytes = 4097;

// The record's name: the FNV-1a hash of the target's path, the same in every process.
std::string record_name(const fs::path& target) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : target.native()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return fmt::format("{:016x}.target", hash);
}

// Whether `folder` holds an entry with the name form of a staging folder.
bool holds_staging_name(const fs::path& folder) {
    base::FolderListing listing(folder.c_str());
    if (!listing.is_open()) return false;
    while (const dirent* entry = listing.next()) {
        if (model::is_staging_folder_name(entry->d_name) && model::is_staging_folder(folder / entry->d_name)) return true;
    }
    return false;
}

}  // namespace

void record_import_target(const fs::path& records, const fs::path& target) {
    if (records.empty() || !target.is_absolute()) return;
    const fs::path record = records / record_name(target);
    auto held = base::read_file_bytes(record, max_record_bytes);
    if (held && *held == target.native() + "\n") return;
    std::error_code ec;
    fs::create_directories(records, ec);
    if (ec) return;
    (void)base::write_file_atomically(record, target.native() + "\n");
}

void sweep_recorded_import_targets(const fs::path& records, std::chrono::seconds age) {
    base::remove_stale_temporaries(records);
    base::FolderListing listing(records.c_str());
    if (!listing.is_open()) return;
    while (const dirent* entry = listing.next()) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(".target")) continue;
        const fs::path record = records / entry->d_name;
        auto text = base::read_file_bytes(record, max_record_bytes);
        if (!text || text->empty() || text->back() != '\n') continue;
        text->pop_back();
        const fs::path target(*text);
        if (!target.is_absolute() || record_name(target) != name) continue;
        std::error_code ec;
        if (fs::is_directory(target, ec)) model::remove_stale_staging_folders(target, age);
        if (!holds_staging_name(target)) fs::remove(record, ec);
    }
}

}  // namespace kv::app
