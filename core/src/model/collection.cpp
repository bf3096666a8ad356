#include "model/collection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/folder_lock.hpp"
#include "base/folder_listing.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "base/utf8.hpp"
#include "model/collection_dto.hpp"
#include "model/file_limits.hpp"
#include "model/naming.hpp"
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
        auto text = base::read_utf8_file(path, max_model_file_bytes);
        if (!text) return base::fail(base::io_error_for_path(path, text.error()));
        auto environment = environment_from_yaml(*text);
        if (!environment) return base::fail(base::yaml_error_for_path(path, std::move(environment.error())));
        environments.push_back(std::move(*environment));
    }
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    return environments;
}

// The heap that the records of a file take, about, per byte of its text, and what a found file
// takes while the walk lists it and its order is found; the step by which a thread grows its heap
// ahead of many such records (base::grow_heap_ahead), and the fewest files for which that pays.
// Opening 10,000 requests (bench_collection_open, taskset -c 2,3, medians): the process's CPU
// 0.65 s with the steps, 0.90 s without, 3,000 page faults against 11,300; the same steps without
// their huge pages gain nothing (0.92 s). 100,000 requests: 7.8 s against 9.1 s, 21,000 faults
// against 88,800. From outside, `kelvanore invoke collection_open` of 10,000 requests, start to
// exit (bench_collection_open --outside only, taskset -c 0,1, medians of 5 on a loaded machine):
// CPU 0.99 s and 5,400 page faults with the steps on huge pages, 1.27 s and 14,700 with the steps
// without huge pages, 1.43 s and 14,800 without the steps.
constexpr std::size_t record_heap_per_text_byte = 6;
constexpr std::size_t found_heap_per_file = 256;
constexpr std::size_t heap_step = std::size_t{16} << 20;
constexpr std::size_t files_for_heap_steps = 2048;

// What the walk saw of a request file's entry.
enum class EntryKind : std::uint8_t {
    regular,         // a regular file, not a link
    linked_regular,  // a regular file, found through a look that follows links
    unknown,         // the look failed: the read meets the same failure
    not_regular,     // a FIFO, device or socket, or a link to one: never opened
};

// A request file found by the walk, to be read.
struct FoundFile {
    std::string path;      // as reached from the walk's folder, native
    std::string relative;  // to the collection folder, its parts joined by '/'
    EntryKind kind;
};

// What a walk found: the request files in the walk's order.
struct Found {
    std::vector<FoundFile> files;
    // From files_for_heap_steps files on, the walk's thread grows its heap ahead of the files it
    // lists, within a bulk load kept until the files are read.
    bool grow_heap = false;
    std::size_t grow_heap_at = files_for_heap_steps;
    std::optional<base::BulkLoad> bulk;
};

std::string joined(const std::string& relative, std::string_view name) {
    if (relative.empty()) return std::string(name);
    std::string out;
    out.reserve(relative.size() + 1 + name.size());
    out += relative;
    out += '/';
    out += name;
    return out;
}

// `sweep`: whether the temporary files that a crashed save left in `folder` are removed; never in
// a folder reached through a symbolic link, which may lead out of the collection. The listing's
// own file types (d_type) tell folders from files; only links and unknown types cost a stat
// (a link counts as the folder it leads to): on 10,000 requests the reading thread's CPU is
// 0.44 s this way, 0.59 s with a stat of every entry (bench_collection_open, one thread, taskset
// -c 2,3, medians of 21). An entry's path is the folder's joined with its
// name as fs::path joins them, which holds no '/'.
// A failure ends the walk: the files listed before it are those met before it.
base::Status walk(const fs::path& folder, const std::string& relative, Found& found, int level, bool sweep) {
    if (level > max_request_depth) return base::fail(path_too_deep(base::path_display(folder)));
    base::FolderListing listing(folder.c_str());
    if (!listing.is_open()) return base::fail(base::io_error_for_path(folder, {errno, std::generic_category()}));
    std::string native = folder.native();
    if (!native.empty() && native.back() != '/') native += '/';
    const std::size_t name_at = native.size();
    while (const dirent* entry = listing.next()) {
        const std::string_view name(entry->d_name);
        native.resize(name_at);
        native += name;
        if (sweep && base::is_temporary_file_name(name) && base::remove_if_stale_temporary(fs::path(native))) continue;
        bool is_folder = entry->d_type == DT_DIR;
        bool linked = false;
        EntryKind kind = entry->d_type == DT_REG ? EntryKind::regular : EntryKind::not_regular;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            const bool seen = ::stat(native.c_str(), &st) == 0;
            is_folder = seen && S_ISDIR(st.st_mode);
            kind = !seen ? EntryKind::unknown : S_ISREG(st.st_mode) ? EntryKind::linked_regular : EntryKind::not_regular;
            if (is_folder && entry->d_type == DT_UNKNOWN) {
                // A failed look at the entry itself counts as a link: no sweep behind it.
                linked = ::lstat(native.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
            } else {
                linked = entry->d_type == DT_LNK;
            }
        }
        if (is_folder) {
            if (level == 0 && name == "environments") continue;
            // A repository's own folder holds git's files, never requests (has_git_folder_part).
            if (is_git_folder_name(name)) continue;
            // An import's staging folder (one that carries the program's marker, also behind a
            // link) is no part of the collection; any other folder is walked, whatever its name.
            if (linked ? lies_in_staging_folder(fs::path(native)) : is_staging_folder(fs::path(native))) continue;
            if (auto ok = walk(fs::path(native), joined(relative, name), found, level + 1, sweep && !linked); !ok) {
                return ok;
            }
            continue;
        }
        if (!is_yaml_file_name(name)) continue;
        if (level == 0 && name == "collection.yaml") continue;
        // A "\" in a name separates parts of the path it is shown as.
        if (name.find('\\') != std::string_view::npos && has_git_folder_part(name)) continue;
        found.files.push_back(
            FoundFile{native, joined(relative, name), kind});
        if (found.grow_heap && found.files.size() >= found.grow_heap_at) {
            if (!found.bulk) found.bulk.emplace();
            base::grow_heap_ahead(heap_step);
            found.grow_heap_at += heap_step / found_heap_per_file;
        }
    }
    if (errno != 0) return base::fail(base::io_error_for_path(folder, {errno, std::generic_category()}));
    return {};
}

// Reads and parses one request file into `out`, a default Request; `kind` is what the walk saw
// of it, which spares a look at the file before it is opened (on 10,000 requests the reading
// thread's CPU is 0.44 s with it, 0.51 s without). Each file is opened by its whole path: opening it relative to its open folder instead
// (openat) gave no gain on 10,000 requests (the reading thread's CPU 0.444 s with it, 0.446 s
// without, medians of 21; bench_collection_open, one thread, taskset -c 2,3).
base::Status read_request_file_into(const std::string& path, std::string& buffer, Request& out,
                                    EntryKind kind = EntryKind::unknown) {
    if (kind == EntryKind::not_regular) return base::fail(base::io_error_for_path(path, base::not_regular_file_error()));
    const base::FileKnown known = kind == EntryKind::regular          ? base::FileKnown::regular_entry
                                  : kind == EntryKind::linked_regular ? base::FileKnown::linked_regular
                                                                      : base::FileKnown::nothing;
    if (auto error = base::read_utf8_file_into(AT_FDCWD, path.c_str(), buffer, max_model_file_bytes, known)) {
        return base::fail(base::io_error_for_path(path, error));
    }
    if (auto read = request_from_yaml_into(buffer, out); !read) {
        return base::fail(base::yaml_error_for_path(path, std::move(read.error())));
    }
    return {};
}

// Files per hand-out to a reading thread, and the fewest files for which a second thread pays.
constexpr std::size_t files_per_batch = 32;
constexpr std::size_t files_per_thread = 256;

// Reads and parses the found files on a few threads, file i into the default Request target(i).
// The failure reported is that of the first failing file in the walk's order, as if the files
// had been read one by one; files after a known failure are not read. Two threads on two cores
// open 10,000 requests in 1.39 s, one in 2.48 s (first open, medians of 15, bench_collection_open,
// taskset -c 2,3 on a loaded machine).
//
// The helpers are threads of this call, started here and joined before it returns, not jobs of the
// runtime's file pool: this is a plain function (commands call it inside a file-pool job, tests
// and benches without a runtime), and helpers queued on the pool that runs their caller could
// wait behind the very jobs that wait for them, while holding up every other file job. A thread's
// start and join cost about 30 µs (a pool's post and wait about 10 µs), against at least 512
// files to read before a second thread is started.
template <class Target>
base::Status read_found_files(const Found& found_files, Target target) {
    const std::vector<FoundFile>& found = found_files.files;
    const std::size_t n = found.size();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{n};
    std::mutex mutex;  // guards failure and error
    std::optional<base::AppError> failure;
    std::exception_ptr error;
    auto work = [&] {
        try {
            std::string buffer;
            std::size_t used = 0;   // heap that this thread's records took, about
            std::size_t grown = 0;  // heap grown ahead, counted with what was used before it
            for (;;) {
                const std::size_t begin = next.fetch_add(files_per_batch);
                if (begin >= n) return;
                const std::size_t end = std::min(n, begin + files_per_batch);
                for (std::size_t i = begin; i < end && i < first_failure.load(std::memory_order_relaxed); ++i) {
                    if (n >= files_for_heap_steps && used + heap_step / 4 >= grown) {
                        base::grow_heap_ahead(heap_step);
                        grown = std::max(grown, used) + heap_step;
                    }
                    const FoundFile& file = found[i];
                    base::Status read = read_request_file_into(file.path, buffer, target(i), file.kind);
                    used += buffer.size() * record_heap_per_text_byte;
                    if (read) continue;
                    const std::lock_guard lock(mutex);
                    if (i < first_failure.load()) {
                        failure = std::move(read.error());
                        first_failure = i;
                    }
                }
            }
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            next = n;
        }
    };
    const std::size_t threads = std::min<std::size_t>({base::usable_cpu_count(), 8, std::max<std::size_t>(1, n / files_per_thread)});
    std::optional<base::BulkLoad> bulk;
    if (n >= files_for_heap_steps) bulk.emplace();
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (error) std::rethrow_exception(error);
    if (failure) return base::fail(std::move(*failure));
    return {};
}

// The request files below `root`, read straight into `out` in the collection's order: part by
// part by path (a file's key is its relative path with NUL for '/': a NUL is below every byte of a
// name). `path_of(relative)` gives an entry's path. The first failure is the one the files read
// in the walk's order would meet, before any failure of the walk itself.
template <class Entry, class PathOf>
base::Status load_sorted_requests(const fs::path& root, std::vector<Entry>& out, PathOf path_of) {
    Found found_files;
    found_files.grow_heap = true;
    const base::Status walked = walk(root, {}, found_files, 0, true);
    const std::vector<FoundFile>& found = found_files.files;
    const std::size_t n = found.size();
    std::vector<std::size_t> slot(n);  // found[i] goes to out[slot[i]]
    {
        std::vector<std::string> keys;
        keys.reserve(n);
        for (const FoundFile& file : found) {
            std::string& key = keys.emplace_back(file.relative);
            std::replace(key.begin(), key.end(), '/', '\0');
        }
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        for (std::size_t k = 0; k < n; ++k) slot[order[k]] = k;
    }
    out.clear();
    // The entries take about half a kilobyte each: their buffer is marked for huge pages before
    // they are built in it, as faulting it in small pages costs more than building them. On
    // 100,000 requests the reading thread's CPU is 4.22 s with the mark, 4.53 s without, 20,100
    // page faults against 33,500 (bench_collection_open, one thread, taskset -c 2,3, medians of
    // 5); on 10,000 (5 MB of entries) it makes no difference.
    out.reserve(n);
    base::prefer_huge_pages(out.data(), n * sizeof(Entry));
    out.resize(n);
    // Each entry's path is made by the thread that reads its file.
    base::Status read = read_found_files(found_files, [&](std::size_t i) -> Request& {
        Entry& entry = out[slot[i]];
        entry.path = path_of(found[i].relative);
        return entry.request;
    });
    if (read && !walked) read = walked;
    if (!read) out.clear();
    return read;
}

// collection.yaml and the environments, sorted by name.
base::Status load_meta_and_environments(const fs::path& root, CollectionMeta& meta,
                                        std::vector<Environment>& environments) {
    auto read_meta = read_collection_meta(root);
    if (!read_meta) return base::fail(std::move(read_meta.error()));
    meta = std::move(*read_meta);
    auto read_environments = load_environments(root);
    if (!read_environments) return base::fail(std::move(read_environments.error()));
    environments = std::move(*read_environments);
    std::stable_sort(environments.begin(), environments.end(),
                     [](const Environment& a, const Environment& b) { return a.name < b.name; });
    return {};
}

}  // namespace

base::Result<Request> read_request_file(const fs::path& path) {
    std::string buffer;
    Request request;
    if (auto read = read_request_file_into(path.native(), buffer, request); !read) return base::fail(std::move(read.error()));
    return request;
}

base::Result<CollectionMeta> read_collection_meta(const fs::path& root) {
    const fs::path path = root / "collection.yaml";
    auto text = base::read_utf8_file(path, max_model_file_bytes);
    if (!text) return base::fail(base::io_error_for_path(path, text.error()));
    auto meta = collection_meta_from_yaml(*text);
    if (!meta) return base::fail(base::yaml_error_for_path(path, std::move(meta.error())));
    return std::move(*meta);
}

base::Result<CollectionSettings> load_collection_settings(const fs::path& root) {
    if (auto refused = refuse_staging_folder(root); !refused) return base::fail(std::move(refused.error()));
    CollectionSettings settings;
    if (auto ok = load_meta_and_environments(root, settings.meta, settings.environments); !ok) {
        return base::fail(std::move(ok.error()));
    }
    return settings;
}

base::AppError not_a_collection_folder(const fs::path& root) {
    return base::app_error_from_string("invalid_collection",
                                       fmt::format("{} is not a collection folder", base::path_display(root)));
}

base::AppError collection_name_required() {
    return base::app_error_new("invalid_collection", "collection name is required");
}

base::AppError path_too_deep(std::string_view where) {
    return base::app_error_from_string(
        "path_too_deep", fmt::format("request nesting exceeds {} levels at {}", max_request_depth, where));
}

base::AppError environment_not_found(std::string_view name) {
    return base::app_error_from_string("environment_not_found",
                                       "environment '" + std::string(name) + "' does not exist");
}

base::Status refuse_staging_folder(const fs::path& root) {
    if (lies_in_staging_folder(root)) return base::fail(not_a_collection_folder(root));
    return {};
}

base::Result<Collection> load_collection(const fs::path& root) {
    if (auto refused = refuse_staging_folder(root); !refused) return base::fail(std::move(refused.error()));
    Collection collection;
    if (auto ok = load_meta_and_environments(root, collection.meta, collection.environments); !ok) {
        return base::fail(std::move(ok.error()));
    }
    auto path_of = [](const std::string& relative) { return fs::path(relative); };
    if (auto ok = load_sorted_requests(root, collection.requests, path_of); !ok) return base::fail(std::move(ok.error()));
    return collection;
}

// Here rather than beside the DTO: the requests are read straight into the DTO's entries.
base::Result<CollectionDto> load_collection_dto(const fs::path& root) {
    if (auto refused = refuse_staging_folder(root); !refused) return base::fail(std::move(refused.error()));
    CollectionDto dto{base::path_display(root), {}, {}, {}};
    if (auto ok = load_meta_and_environments(root, dto.meta, dto.environments); !ok) return base::fail(std::move(ok.error()));
    // As base::to_forward_slashes shows the path.
    auto path_of = [](const std::string& relative) {
        std::string text = base::lossy_utf8(relative);
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    };
    if (auto ok = load_sorted_requests(root, dto.requests, path_of); !ok) return base::fail(std::move(ok.error()));
    return dto;
}

base::Result<std::string> collection_meta_text(const fs::path& root, const CollectionMeta& meta) {
    if (base::is_blank(meta.name)) {
        return base::fail(collection_name_required());
    }
    const fs::path path = root / "collection.yaml";
    if (has_nul(root)) return base::fail(path_outside_error(path));
    auto text = collection_meta_to_yaml(meta);
    if (!text) return base::fail(base::yaml_error_for_path(path, std::move(text.error())));
    // Read back as the loader reads it before anything is replaced: the collection must open again.
    if (auto back = collection_meta_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(path, std::move(back.error())));
    }
    return std::move(*text);
}

base::Status refuse_oversized_model_file(const fs::path& path, std::string_view text) {
    if (text.size() > max_model_file_bytes) {
        return base::fail(base::io_error_for_path(path, base::file_too_large_error(max_model_file_bytes)));
    }
    return {};
}

base::Status save_collection_meta(const fs::path& root, const CollectionMeta& meta) {
    auto text = collection_meta_text(root, meta);
    if (!text) return base::fail(std::move(text.error()));
    if (auto refused = refuse_staging_folder(root); !refused) return refused;
    const fs::path path = root / "collection.yaml";
    if (auto refused = refuse_oversized_model_file(path, *text); !refused) return refused;
    // Under the folder's lock, which every writer of the collection's files holds.
    auto held = base::lock_folder(root);
    if (!held) return base::fail(base::io_error_for_path(root, held.error()));
    if (auto error = base::write_file_atomically(path, *text)) return base::fail(base::io_error_for_path(path, error));
    return {};
}

base::Status create_collection_files(const fs::path& folder, std::string_view name) {
    if (has_nul(folder)) return base::fail(path_outside_error(folder));
    if (auto refused = refuse_staging_folder(folder); !refused) return refused;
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
        std::error_code link_ec;
        if (it->is_symlink(link_ec) ? lies_in_staging_folder(path) : is_staging_folder(path)) continue;
        if (is_dir_following_links(path) && is_regular_following_links(path / "collection.yaml")) {
            folders.push_back(path);
        }
    }
    if (ec) return base::fail(base::io_error_for_path(workspace, ec));
    std::stable_sort(folders.begin(), folders.end(), path_parts_less);
    return folders;
}

base::Status delete_collection_folder(const fs::path& root) {
    if (has_nul(root) || lies_in_staging_folder(root) || !is_regular_following_links(root / "collection.yaml")) {
        return base::fail(not_a_collection_folder(root));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec) return base::fail(base::io_error_for_path(root, ec));
    return {};
}

}  // namespace kv::model
