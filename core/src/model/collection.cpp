#include "model/collection.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/system.hpp"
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

// A request file found by the walk, to be read.
struct FoundFile {
    fs::path path;      // as reached from the walk's folder
    fs::path relative;  // to the collection folder
};

// `sweep`: whether the temporary files that a crashed save left in `folder` are removed; never in
// a folder reached through a symbolic link, which may lead out of the collection. The listing's
// own file types (d_type) tell folders from files; only links and unknown types cost a stat.
// A failure ends the walk: the files listed before it are those met before it.
base::Status walk(const fs::path& folder, const fs::path& relative, std::vector<FoundFile>& found, int level,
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
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        if (sweep && base::remove_if_stale_temporary(path)) continue;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            if (level == 0 && name == "environments") continue;
            std::error_code link_ec;
            const bool linked = it->is_symlink(link_ec);
            const fs::path rel = relative.empty() ? fs::path(name) : relative / name;
            if (auto ok = walk(path, rel, found, level + 1, sweep && !linked && !link_ec); !ok) return ok;
            continue;
        }
        if (!is_yaml_file_name(name)) continue;
        if (level == 0 && name == "collection.yaml") continue;
        found.push_back(FoundFile{path, relative.empty() ? fs::path(name) : relative / name});
    }
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    return {};
}

base::Result<Request> read_request_file_into(const fs::path& path, std::string& buffer) {
    if (auto error = base::read_utf8_file_into(path, buffer)) return base::fail(base::io_error_for_path(path, error));
    auto request = request_from_yaml(buffer);
    if (!request) return base::fail(base::yaml_error_for_path(path, std::move(request.error())));
    return std::move(*request);
}

// Files per hand-out to a reading thread, and the fewest files for which a second thread pays.
constexpr std::size_t files_per_batch = 32;
constexpr std::size_t files_per_thread = 256;

// Reads and parses the found files on a few threads, each into its slot; the results are taken
// in the walk's order, so the first failure in that order is the one reported, as if the files
// had been read one by one. Files after a known failure are not read.
std::vector<base::Result<Request>> read_found_files(const std::vector<FoundFile>& found) {
    const std::size_t n = found.size();
    std::vector<base::Result<Request>> results(n);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{n};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto work = [&] {
        try {
            std::string buffer;
            for (;;) {
                const std::size_t begin = next.fetch_add(files_per_batch);
                if (begin >= n) return;
                const std::size_t end = std::min(n, begin + files_per_batch);
                for (std::size_t i = begin; i < end && i < first_failure.load(std::memory_order_relaxed); ++i) {
                    results[i] = read_request_file_into(found[i].path, buffer);
                    if (!results[i]) {
                        std::size_t seen = first_failure.load();
                        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                        }
                    }
                }
            }
        } catch (...) {
            const std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
            next = n;
        }
    };
    const std::size_t threads = std::min<std::size_t>({base::usable_cpu_count(), 8, std::max<std::size_t>(1, n / files_per_thread)});
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (error) std::rethrow_exception(error);
    return results;
}

// The request's path as parts joined by NUL: comparing these keys byte by byte orders the
// paths part by part (a NUL is below every byte of a name), without splitting them again.
std::string sort_key(const fs::path& relative) {
    std::string key;
    for (const fs::path& part : relative) {
        if (part.empty()) continue;
        if (!key.empty()) key += '\0';
        key += part.native();
    }
    return key;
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
    std::vector<FoundFile> found;
    const base::Status walked = walk(folder, relative, found, level, true);
    std::vector<base::Result<Request>> requests = read_found_files(found);
    for (auto& request : requests) {
        if (!request) return base::fail(std::move(request.error()));
    }
    if (!walked) return walked;
    list.reserve(list.size() + found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        list.push_back(RequestEntry{std::move(found[i].relative), std::move(*requests[i])});
    }
    return {};
}

base::Result<Request> read_request_file(const fs::path& path) {
    std::string buffer;
    return read_request_file_into(path, buffer);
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
    // Sorted through an index with each path's key made once: the entries themselves move once.
    std::vector<RequestEntry>& list = collection.requests;
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const RequestEntry& entry : list) keys.push_back(sort_key(entry.path));
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<RequestEntry> sorted;
    sorted.reserve(list.size());
    for (const std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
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
