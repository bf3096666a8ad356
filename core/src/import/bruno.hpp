#pragma once
// Bruno request files (.bru) and whole Bruno collection folders.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace kv::import {

struct ImportedCollection;

// True when some line of the text, trimmed, is a lower-case method name followed by "{".
bool is_bru_request(std::string_view text);

// One pasted .bru text to a collection "bruno-import" holding its one request.
base::Result<ImportedCollection> import_bruno_request(std::string_view text);

// The Bruno collection folder (the one holding bruno.json) with its requests, folders,
// environments, inherited headers and auth. Reads only.
base::Result<ImportedCollection> import_bruno_folder(const std::filesystem::path& folder);

}  // namespace kv::import
