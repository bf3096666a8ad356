#pragma once
// Paths that are a file on one side of an apply and a folder on the other. A working folder cannot
// hold a file and a folder under one name, and a write replaces whatever stands in its way, so
// both roads of sync refuse such a path before anything moves, with the one error below.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "remote/sync_files.hpp"

namespace kv::remote {

// "sync_error" "{path} is a file on one side and a folder on the other; keep theirs, or move it
// and review again".
base::AppError file_and_folder(std::string_view path);

// Among paths that are all to be files after the apply, the first one with another below it.
std::optional<std::string> file_over_folder(const PathSet& files);

// Which entries of the working folder may be replaced by what an apply writes.
class GiveWay {
public:
    virtual ~GiveWay() = default;
    // A file (or link, or anything that is no folder) at `path` where a folder is needed.
    virtual base::Result<bool> file(const std::string& path) const = 0;
    // A folder at `path` where a file is to be written.
    virtual base::Result<bool> folder(const std::string& path) const = 0;
};

// Whether `entry` accepts every entry below the folder `path` of `top`, each named by its path from
// `top` and whether it is a folder (a link is none); false when the folder cannot be read whole.
bool entries_below_give_way(const std::filesystem::path& top, const std::string& path,
                            const std::function<bool(const std::string& below, bool is_folder)>& entry);

// The first of `writes` (files the apply writes, paths from `top`) that finds a folder at its place,
// or something other than a folder at one of its parent folders, that does not give way; nothing
// when every write finds its place.
base::Result<std::optional<std::string>> working_folder_clash(const std::filesystem::path& top, const GiveWay& give_way,
                                                              const std::vector<std::string>& writes);

}  // namespace kv::remote
