#pragma once
// Bruno request files (.bru) and whole Bruno collection folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::import {

struct ImportedCollection;

// One entry of a dictionary or list block; `enabled` is false for a key written with "~".
struct BruEntry {
    std::string key;
    std::string value;  // empty for the items of a list block
    bool enabled = true;

    bool operator==(const BruEntry&) const = default;
};

// One block of a .bru text, in file order: a text block (body:json, docs, script:...) or a
// dictionary or list block of entries.
struct BruBlock {
    std::string name;
    bool is_text = false;
    std::string text;
    std::vector<BruEntry> entries;

    bool operator==(const BruBlock&) const = default;
};

// The blocks of a .bru text; what does not read is skipped, so this never fails.
std::vector<BruBlock> parse_bru_blocks(std::string_view text);

// True when some line of the text, trimmed, is a lower-case method name followed by "{".
bool is_bru_request(std::string_view text);

// One pasted .bru text to a collection "bruno-import" holding its one request.
base::Result<ImportedCollection> import_bruno_request(std::string_view text);

// The Bruno collection folder (the one holding bruno.json) with its requests, folders,
// environments, inherited headers and auth. Reads only.
base::Result<ImportedCollection> import_bruno_folder(const std::filesystem::path& folder);

}  // namespace kv::import
