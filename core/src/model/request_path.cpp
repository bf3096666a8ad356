#include "model/request_path.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/folder_listing.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "model/collection.hpp"
#include "model/naming.hpp"

namespace kv::model {

namespace fs = std::filesystem;

namespace {

// The parts of a path's text, with "/" and "\\" both separating them; empty parts are dropped.
std::vector<std::string> split_parts(const fs::path& p) {
    std::string text = p.native();
    std::replace(text.begin(), text.end(), '\\', '/');
    return base::path_components(fs::path(std::move(text)));
}

// Whether an entry below `folder` other than the one at `parts` itself is shown as `parts`
// joined with "/" (to_forward_slashes: a backslash as "/", bytes that are not UTF-8 as U+FFFD).
// `exact`: the folders walked so far are those of `parts` themselves. Each level takes at least
// one part, so the walk ends, links or not.
bool shown_by_another(const fs::path& folder, std::span<const std::string> parts, bool exact) {
    base::FolderListing listing(folder.c_str());
    if (!listing.is_open()) return false;
    while (const dirent* entry = listing.next()) {
        const std::string name(entry->d_name);
        const std::string shown = base::to_forward_slashes(fs::path(name));
        std::string joined;
        for (std::size_t j = 0; j < parts.size() && joined.size() < shown.size(); ++j) {
            if (j > 0) joined += '/';
            joined += parts[j];
            if (joined != shown) continue;
            const bool still_exact = exact && j == 0 && name == parts.front();
            if (j + 1 == parts.size()) {
                if (!still_exact) return true;
            } else {
                std::error_code ec;
                const fs::path below = folder / name;
                if (fs::is_directory(below, ec) && shown_by_another(below, parts.subspan(j + 1), still_exact)) return true;
            }
            break;
        }
    }
    return false;
}

}  // namespace

base::Status refuse_path_shown_for_another(const fs::path& root, const fs::path& path) {
    std::vector<std::string> parts;
    for (std::string& part : base::path_components(path)) {
        if (part != ".") parts.push_back(std::move(part));
    }
    if (parts.empty() || !shown_by_another(root, parts, true)) return {};
    return base::fail(base::app_error_from_string(
        "invalid_path", fmt::format("request path {} also stands for another file, whose name holds a backslash or is "
                                    "not UTF-8; rename that file to work on this path",
                                    base::path_display(path))));
}

bool is_yaml_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "yaml";
}

bool is_git_folder_name(std::string_view name) {
    name = name.substr(0, name.find(':'));
    for (std::string_view git : {std::string_view(".git"), std::string_view("git~1")}) {
        if (name.size() < git.size() || !base::ascii_iequals(name.substr(0, git.size()), git)) continue;
        if (name.substr(git.size()).find_first_not_of(". ") == std::string_view::npos) return true;
    }
    return false;
}

bool has_git_folder_part(std::string_view path) {
    for (;;) {
        const std::size_t end = std::min(path.find_first_of("/\\"), path.size());
        if (is_git_folder_name(path.substr(0, end))) return true;
        if (end == path.size()) return false;
        path.remove_prefix(end + 1);
    }
}

base::AppError path_outside_error(const fs::path& shown) {
    return base::app_error_from_string(
        "invalid_path",
        fmt::format("request path must be relative and stay inside the collection: {}", base::path_display(shown)));
}

base::Status validate_request_path(const fs::path& path) {
    if (has_nul(path) || path.has_root_path()) return base::fail(path_outside_error(path));
    std::vector<std::string> kept;
    for (const std::string& part : base::path_components(path)) {
        if (part == "..") return base::fail(path_outside_error(path));
        if (part != ".") kept.push_back(part);
    }
    if (!kept.empty() && (kept.front() == "environments" || (kept.size() == 1 && kept.front() == "collection.yaml"))) {
        return base::fail(path_outside_error(path));
    }
    if (has_git_folder_part(path.native())) {
        return base::fail(base::app_error_from_string(
            "invalid_path", fmt::format("request path must not lie in a .git folder: {}", base::path_display(path))));
    }
    // A trailing separator leaves no file name.
    const std::string& text = path.native();
    const bool ends_in_separator = !text.empty() && text.back() == '/';
    if (ends_in_separator || kept.empty() || !is_yaml_file_name(kept.back())) {
        return base::fail(base::app_error_from_string(
            "invalid_path", fmt::format("request path must use the .yaml extension: {}", base::path_display(path))));
    }
    return {};
}

base::Result<fs::path> resolve_request_path(const fs::path& root, const fs::path& path) {
    if (auto ok = validate_request_path(path); !ok) return base::fail(ok.error());
    fs::path joined = root / path;
    std::error_code ec;
    if (fs::is_regular_file(fs::status(joined, ec))) return joined;
    return base::fail(base::app_error_from_string(
        "request_not_found", fmt::format("request {} does not exist", base::path_display(path))));
}

bool same_path(const fs::path& a, const fs::path& b) {
    return split_parts(a) == split_parts(b);
}

bool path_parts_less(const fs::path& a, const fs::path& b) {
    // std::string compares its bytes as unsigned values, a prefix first.
    return base::path_components(a) < base::path_components(b);
}

bool path_starts_with(const fs::path& path, const fs::path& base) {
    const auto p = base::path_components(path);
    const auto b = base::path_components(base);
    return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool path_is_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

base::Status check_inside_collection(const fs::path& root, const fs::path& target, const fs::path& shown) {
    if (has_nul(root) || has_nul(target)) return base::fail(path_outside_error(shown));
    std::error_code ec;
    // weakly_canonical follows the links of the part that exists and keeps the rest as written. A
    // root that does not exist yet holds nothing that could lead outside it; the callers create
    // the missing folders and check again.
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return base::fail(base::io_error_for_path(root, ec));
    if (lies_in_staging_folder(real_root)) return base::fail(not_a_collection_folder(root));
    const fs::path real_folder = fs::weakly_canonical(target.parent_path(), ec);
    if (ec) return base::fail(base::io_error_for_path(target.parent_path(), ec));
    if (!path_starts_with(real_folder, real_root)) return base::fail(path_outside_error(shown));
    return {};
}

}  // namespace kv::model
