/*
 * Finds paths that would have to be a file and a folder at once. file_over_folder compares only
 * path names, while working_folder_clash looks at the disk under `top` and asks a GiveWay whether
 * what stands in the way may be replaced. Both hand back the clashing path as a value, so an error
 * from working_folder_clash means that a GiveWay answer itself failed.
 */
#include "remote/sync_clash.hpp"

#include <sys/stat.h>

#include <map>

#include "base/app_error.hpp"

namespace kv::remote {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

base::AppError file_and_folder(std::string_view path) {
    return base::app_error_from_string(
        "sync_error",
        std::string(path) + " is a file on one side and a folder on the other; keep theirs, or move it and review again");
}

std::optional<std::string> file_over_folder(const PathSet& files) {
    for (const std::string& file : files) {
        // The slash is part of the search key because "a.yaml-x" sorts between "a.yaml" and
        // "a.yaml/b"; a look at the next element alone would miss the clash.
        const std::string folder = file + "/";
        auto below = files.lower_bound(folder);
        if (below != files.end() && below->starts_with(folder)) return file;
    }
    return std::nullopt;
}

bool entries_below_give_way(const fs::path& top, const std::string& path,
                            const std::function<bool(const std::string& below, bool is_folder)>& entry) {
    std::error_code ec;
    fs::recursive_directory_iterator it(top / path, ec);
    if (ec) return false;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code kind;
        // is_directory follows links, so a link to a folder has to be ruled out separately.
        const bool is_folder = it->is_directory(kind) && !it->is_symlink(kind);
        if (!entry(path + "/" + it->path().lexically_relative(top / path).generic_string(), is_folder)) return false;
    }
    // A failed increment makes `it` the end iterator and so ends the loop; the error is then seen
    // only here.
    return !ec;
}

Result<std::optional<std::string>> working_folder_clash(const fs::path& top, const GiveWay& give_way,
                                                        const std::vector<std::string>& writes) {
    std::map<std::string, bool, std::less<>> folder_ok;  // parent folders already looked at
    for (const std::string& path : writes) {
        // For "a/b/c.yaml" this checks "a", then "a/b"; the full path is checked after the loop.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string ancestor = path.substr(0, slash);
            auto known = folder_ok.find(ancestor);
            if (known == folder_ok.end()) {
                struct stat st{};
                // lstat does not follow links, so even a link to a folder has to give way. A
                // failed lstat counts as nothing in the way.
                bool ok = ::lstat((top / ancestor).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
                if (!ok) {
                    auto gives = give_way.file(ancestor);
                    if (!gives) return fail(std::move(gives.error()));
                    ok = *gives;
                }
                known = folder_ok.emplace(ancestor, ok).first;
            }
            if (!known->second) return std::optional<std::string>(ancestor);
        }
        struct stat st{};
        if (::lstat((top / path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto gives = give_way.folder(path);
            if (!gives) return fail(std::move(gives.error()));
            if (!*gives) return std::optional<std::string>(path);
        }
    }
    return std::optional<std::string>();
}

}  // namespace kv::remote
