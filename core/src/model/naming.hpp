#pragma once
// Names of the files and folders the application makes: slugs, request file stems, free request
// file names and new folders with a unique name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::model {

// One character per character (Unicode scalar value) of `text`: ASCII letters lower-cased, ASCII
// digits kept, every other character "-". Nothing is collapsed or trimmed.
std::string slugify(std::string_view text);

// The slug with runs of "-" collapsed and "-" trimmed from both ends; "" becomes "request",
// "collection" "collection-1" and "environments" "environments-1".
std::string request_file_stem(std::string_view request_name);

// The plain slug (no collapsing, no trimming); "" becomes "unnamed", "collection"
// "collection-1" and "environments" "environments-1".
std::string import_file_stem(std::string_view name);

// The first of folder/<stem>.yaml, folder/<stem>-2.yaml, folder/<stem>-3.yaml, ... that is not
// taken below `root`; `own_path`, when given, counts as free. Returns a path relative to `root`.
std::filesystem::path next_free_request_path(const std::filesystem::path& root, const std::filesystem::path& folder,
                                             std::string_view stem,
                                             const std::optional<std::filesystem::path>& own_path);

// Creates a new folder directly in `parent`, named after `name` (its slug with "-" trimmed from
// both ends, or `default_name` when that leaves nothing), with "-2", "-3", ... appended while the
// name exists. Creating the folder is the test for a free name, so two callers never get the same
// folder. Any failure other than an existing name is "io_error" for the path tried.
base::Result<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent, std::string_view name,
                                                         std::string_view default_name);

}  // namespace kv::model
