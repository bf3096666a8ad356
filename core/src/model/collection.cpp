#include "model/collection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "model/request_path.hpp"

namespace kv::model {

namespace fs = std::filesystem;

namespace {

bool is_dir_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

bool is_regular_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

base::Result<std::vector<Environment>> load_environments(const fs::path& root) {
    std::vector<Environment> environments;
    const fs::path folder = root / "environments";
    if (!is_dir_following_links(folder)) return environments;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    // Temporary files that a crashed save left are removed, unless the folder is a link.
    std::error_code link_ec;
    const bool sweep = !fs::is_symlink(fs::symlink_status(folder, link_ec)) && !link_ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (sweep && base::remove_if_stale_temporary(path)) continue;
        if (!is_yaml_file_name(path.filename().native())) continue;
        auto text = base::read_utf8_file(path);
        if (!text) return base::fail(base::io_error_for_path(path, text.error()));
        auto environment = environment_from_yaml(*text);
        if (!environment) return base::fail(base::yaml_error_for_path(path, std::move(environment.error())));
        environments.push_back(std::move(*environment));
    }
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    return environments;
}

// `sweep`: whether the temporary files that a crashed save left in `folder` are removed; never in
// a folder reached through a symbolic link, which may lead out of the collection.
base::Status walk(const fs::path& folder, const fs::path& relative, std::vector<RequestEntry>& list, int level,
                  bool sweep) {
    if (level > max_request_depth) {
        return base::fail(base::app_error_from_string(
            "path_too_deep", fmt::format("request nesting exceeds {} levels at {}", max_request_depth,
                                         base::path_display(folder))));
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().native();
        const fs::path rel = relative.empty() ? fs::path(name) : relative / name;
        if (sweep && base::remove_if_stale_temporary(path)) continue;
        if (is_dir_following_links(path)) {
            if (level == 0 && name == "environments") continue;
            std::error_code link_ec;
            const bool linked = it->is_symlink(link_ec);
            if (auto ok = walk(path, rel, list, level + 1, sweep && !linked && !link_ec); !ok) return ok;
            continue;
        }
        if (!is_yaml_file_name(name)) continue;
        if (level == 0 && name == "collection.yaml") continue;
        auto request = read_request_file(path);
        if (!request) return base::fail(std::move(request.error()));
        list.push_back(RequestEntry{rel, std::move(*request)});
    }
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    return {};
}

}  // namespace

base::Status load_requests(const fs::path& root, const fs::path& folder, std::vector<RequestEntry>& list, int level) {
    // The entries' paths are relative to root: the parts of folder after the parts of root.
    fs::path relative;
    auto part = folder.begin();
    for (auto r = root.begin(); r != root.end() && part != folder.end(); ++r) ++part;
    for (; part != folder.end(); ++part) {
        if (!part->empty()) relative /= *part;
    }
    return walk(folder, relative, list, level, true);
}

base::Result<Request> read_request_file(const fs::path& path) {
    auto text = base::read_utf8_file(path);
    if (!text) return base::fail(base::io_error_for_path(path, text.error()));
    auto request = request_from_yaml(*text);
    if (!request) return base::fail(base::yaml_error_for_path(path, std::move(request.error())));
    return std::move(*request);
}

base::Result<CollectionMeta> read_collection_meta(const fs::path& root) {
    const fs::path path = root / "collection.yaml";
    auto text = base::read_utf8_file(path);
    if (!text) return base::fail(base::io_error_for_path(path, text.error()));
    auto meta = collection_meta_from_yaml(*text);
    if (!meta) return base::fail(base::yaml_error_for_path(path, std::move(meta.error())));
    return std::move(*meta);
}

base::Result<Collection> load_collection(const fs::path& root) {
    Collection collection;
    auto meta = read_collection_meta(root);
    if (!meta) return base::fail(std::move(meta.error()));
    collection.meta = std::move(*meta);

    auto environments = load_environments(root);
    if (!environments) return base::fail(std::move(environments.error()));
    collection.environments = std::move(*environments);
    std::stable_sort(collection.environments.begin(), collection.environments.end(),
                     [](const Environment& a, const Environment& b) { return a.name < b.name; });

    if (auto ok = load_requests(root, root, collection.requests, 0); !ok) return base::fail(std::move(ok.error()));
    std::stable_sort(collection.requests.begin(), collection.requests.end(),
                     [](const RequestEntry& a, const RequestEntry& b) { return path_parts_less(a.path, b.path); });
    return collection;
}

base::Status save_collection_meta(const fs::path& root, const CollectionMeta& meta) {
    if (base::is_blank(meta.name)) {
        return base::fail(base::app_error_new("invalid_collection", "collection name is required"));
    }
    const fs::path path = root / "collection.yaml";
    if (has_nul(root)) return base::fail(path_outside_error(path));
    auto text = collection_meta_to_yaml(meta);
    if (!text) return base::fail(base::yaml_error_for_path(path, std::move(text.error())));
    // Read back as the loader reads it before anything is replaced: the collection must open again.
    if (auto back = collection_meta_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(path, std::move(back.error())));
    }
    if (auto error = base::write_file_atomically(path, *text)) return base::fail(base::io_error_for_path(path, error));
    return {};
}

base::Status create_collection_files(const fs::path& folder, std::string_view name) {
    if (has_nul(folder)) return base::fail(path_outside_error(folder));
    std::error_code ec;
    fs::create_directories(folder / "environments", ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    CollectionMeta meta;
    meta.name = std::string(name);
    return save_collection_meta(folder, meta);
}

base::Result<std::vector<fs::path>> list_collection_folders(const fs::path& workspace) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(workspace, ec);
    if (ec) return base::fail(base::io_error_for_path(workspace, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (is_dir_following_links(path) && is_regular_following_links(path / "collection.yaml")) {
            folders.push_back(path);
        }
    }
    if (ec) return base::fail(base::io_error_for_path(workspace, ec));
    std::stable_sort(folders.begin(), folders.end(), path_parts_less);
    return folders;
}

base::Status delete_collection_folder(const fs::path& root) {
    if (has_nul(root) || !is_regular_following_links(root / "collection.yaml")) {
        return base::fail(base::app_error_from_string(
            "invalid_collection", fmt::format("{} is not a collection folder", base::path_display(root))));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) return base::fail(base::io_error_for_path(root, ec));
    return {};
}

}  // namespace kv::model
