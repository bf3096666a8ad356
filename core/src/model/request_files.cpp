#include "model/request_files.hpp"

#include <unistd.h>

#include <cmath>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "model/collection.hpp"
#include "model/file_limits.hpp"
#include "model/naming.hpp"
#include "model/request_path.hpp"

namespace kv::model {

namespace fs = std::filesystem;

// ---- examples as the page sees them ----------------------------------------------------------

namespace {

// A body after a JSON round trip: the page has one kind of number (a double), objects with text
// keys in key order, and no tags.
struct PageValue {
    std::variant<std::monostate, bool, double, std::string, std::vector<PageValue>, std::map<std::string, PageValue>> v;
    bool operator==(const PageValue&) const = default;
};

PageValue to_page(const base::Value& value) {
    return std::visit(
        [](const auto& x) -> PageValue {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, base::Value::Null>) {
                return PageValue{};
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return PageValue{x};
            } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                return PageValue{static_cast<double>(x)};
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(x)) return PageValue{};
                return PageValue{x};
            } else if constexpr (std::is_same_v<T, base::ValueList>) {
                std::vector<PageValue> items;
                for (const auto& item : x) items.push_back(to_page(item));
                return PageValue{std::move(items)};
            } else if constexpr (std::is_same_v<T, base::ValueMap>) {
                std::map<std::string, PageValue> members;
                for (const auto& [key, item] : x) {
                    members.insert_or_assign(base::value_key_text(key), to_page(item));  // a repeated key keeps the last
                }
                return PageValue{std::move(members)};
            } else {
                std::map<std::string, PageValue> members;
                members.emplace("!" + x->tag, to_page(*x->value));
                return PageValue{std::move(members)};
            }
        },
        value.v);
}

bool bodies_equal(const std::optional<base::Value>& a, const std::optional<base::Value>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || to_page(*a) == to_page(*b);
}

bool example_equal(const Example& a, const Example& b) {
    return a.name == b.name && a.status == b.status && a.headers == b.headers && bodies_equal(a.body, b.body) &&
           a.when == b.when;
}

fs::path folder_of(const fs::path& relative) { return relative.parent_path(); }

// The fields of `request` other than its examples that equal those of `recorded` take the value
// that `on_disk` has for them.
void keep_unchanged_fields_of_file(Request& request, const Request& recorded, Request& on_disk) {
    const auto follow = [](auto& field, const auto& as_recorded, auto& from_file) {
        if (field == as_recorded) field = std::move(from_file);
    };
    follow(request.name, recorded.name, on_disk.name);
    follow(request.notes, recorded.notes, on_disk.notes);
    follow(request.method, recorded.method, on_disk.method);
    follow(request.url, recorded.url, on_disk.url);
    follow(request.headers, recorded.headers, on_disk.headers);
    follow(request.auth, recorded.auth, on_disk.auth);
    follow(request.params, recorded.params, on_disk.params);
    // The body came back from the page, where numbers have one kind.
    if (bodies_equal(request.body, recorded.body)) request.body = std::move(on_disk.body);
    follow(request.body_mode, recorded.body_mode, on_disk.body_mode);
    follow(request.form_data, recorded.form_data, on_disk.form_data);
    follow(request.capture, recorded.capture, on_disk.capture);
    follow(request.script, recorded.script, on_disk.script);
    follow(request.mock, recorded.mock, on_disk.mock);
}

// The loader walks at most max_request_depth folders below the collection folder: a request file
// deeper than that would make the whole collection fail to open, so no writer puts one there.
// Folders are counted as the loader counts them, part by part of the relative path.
base::Status refuse_too_deep(const fs::path& path) {
    std::size_t folders = 0;
    for (const std::string& part : base::path_components(path.parent_path())) {
        if (part != ".") ++folders;
    }
    if (folders > static_cast<std::size_t>(max_request_depth)) return base::fail(path_too_deep(base::path_display(path)));
    return {};
}

base::Status remove_file(const fs::path& joined) {
    std::error_code ec;
    fs::remove(joined, ec);
    if (ec) return base::fail(base::io_error_for_path(joined, ec));
    return {};
}

}  // namespace

bool examples_equal(const std::vector<Example>& a, const std::vector<Example>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!example_equal(a[i], b[i])) return false;
    }
    return true;
}

// ---- file operations -------------------------------------------------------------------------

namespace {

// The folder of the request file `joined` (root/path), made with its parents, checked to lie
// inside the collection before and after it is made.
base::Status ready_request_folder(const fs::path& root, const fs::path& joined, const fs::path& path) {
    if (auto ok = check_inside_collection(root, joined, path); !ok) return ok;
    const fs::path parent = joined.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail(base::io_error_for_path(parent, ec));
    // Check again now that the folders exist: one of them may have been a link all along.
    return check_inside_collection(root, joined, path);
}

// The YAML text of a request file, checked as the loader reads it before it replaces anything,
// so that a request the loader would refuse (nested beyond its limits, too large) is not saved.
base::Result<std::string> request_file_text(const fs::path& joined, const Request& request) {
    auto text = request_to_yaml(request);
    if (!text) return base::fail(base::yaml_error_for_path(joined, std::move(text.error())));
    if (auto back = request_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(joined, std::move(back.error())));
    }
    if (auto refused = refuse_oversized_model_file(joined, *text); !refused) return base::fail(std::move(refused.error()));
    return std::move(*text);
}

// The path rules of every written request file.
base::Status check_written_path(const fs::path& path) {
    if (auto ok = validate_request_path(path); !ok) return ok;
    return refuse_too_deep(path);
}

// Writes the request's file in its folder, whose lock the caller holds.
base::Status write_in_locked_folder(const fs::path& joined, const Request& request) {
    auto text = request_file_text(joined, request);
    if (!text) return base::fail(std::move(text.error()));
    if (const std::error_code error = base::write_file_atomically(joined, *text)) {
        return base::fail(base::io_error_for_path(joined, error));
    }
    return {};
}

// The save itself, under the folder's lock: the examples on disk are compared (when the caller
// read some) and the file written without any other writer in between.
// `recorded`: the draft of a recording, for save_recorded_draft.
base::Status save_in_locked_folder(const fs::path& root, const fs::path& path, Request request,
                                   const std::optional<std::vector<Example>>& expected,
                                   const Request* recorded = nullptr) {
    const fs::path joined = root / path;
    if (expected) {
        auto text = base::read_utf8_file(joined, max_model_file_bytes);
        if (!text) return base::fail(base::io_error_for_path(joined, text.error()));
        auto on_disk = request_from_yaml(*text);
        if (!on_disk) return base::fail(base::yaml_error_for_path(joined, std::move(on_disk.error())));
        const auto& disk = on_disk->examples;
        if (examples_equal(disk, *expected)) {
            // Nobody changed the file's examples: the caller's are written.
        } else if (examples_equal(request.examples, *expected)) {
            request.examples = std::move(on_disk->examples);
        } else if (!examples_equal(request.examples, disk)) {
            return base::fail(base::app_error_new(
                "examples_changed", "Examples changed on disk. Reload the request before saving your example edits."));
        }
        if (recorded) keep_unchanged_fields_of_file(request, *recorded, *on_disk);
    }
    return write_in_locked_folder(joined, request);
}

base::Status save_locked(const fs::path& root, const fs::path& path, Request request,
                         const std::optional<std::vector<Example>>& expected, const Request* recorded = nullptr) {
    if (auto ok = check_written_path(path); !ok) return ok;
    auto folder = lock_request_folder(root, path);
    if (!folder) return base::fail(std::move(folder.error()));
    return save_in_locked_folder(root, path, std::move(request), expected, recorded);
}

}  // namespace

base::Result<base::FolderLock> lock_request_folder(const fs::path& root, const fs::path& path) {
    const fs::path joined = root / path;
    const fs::path parent = joined.parent_path();
    // A folder removed between its making and its lock (the last file of it deleted, and the
    // folder with it) is made again.
    for (int attempt = 0;; ++attempt) {
        if (auto ok = check_inside_collection(root, joined, path); !ok) return base::fail(std::move(ok.error()));
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return base::fail(base::io_error_for_path(parent, ec));
        // Check again now that the folders exist: one of them may have been a link all along.
        if (auto ok = check_inside_collection(root, joined, path); !ok) return base::fail(std::move(ok.error()));
        auto lock = base::lock_folder(parent);
        if (lock) return std::move(*lock);
        if (lock.error() != std::errc::no_such_file_or_directory || attempt >= 8) {
            return base::fail(base::io_error_for_path(parent, lock.error()));
        }
    }
}

base::Status write_request_file(const fs::path& root, const fs::path& path, const Request& request) {
    if (auto ok = check_written_path(path); !ok) return ok;
    auto folder = lock_request_folder(root, path);
    if (!folder) return base::fail(std::move(folder.error()));
    return write_in_locked_folder(root / path, request);
}

base::Status write_staged_request_file(const fs::path& root, const fs::path& path, const Request& request) {
    if (auto ok = check_written_path(path); !ok) return ok;
    // A staging folder is new (made by create_staging_folder), private until it is published, and
    // every folder in it is made by the writes themselves: no link can lead out of it and no other
    // writer is in it, so it takes no lock.
    const fs::path joined = root / path;
    auto text = request_file_text(joined, request);
    if (!text) return base::fail(std::move(text.error()));
    // Most files of a staged import go into a folder made for an earlier one: the folders are
    // made only when the file cannot be created without them (bench_import_openapi, 99 MB
    // document on two cores: import_source 8.1 s CPU with a look at the folders before every
    // file, 7.1 s without; the machine was busy, figures vary by a second).
    std::error_code error = base::write_unflushed_new_file(joined, *text);
    if (error == std::errc::no_such_file_or_directory) {
        std::error_code ec;
        fs::create_directories(joined.parent_path(), ec);
        if (ec) return base::fail(base::io_error_for_path(joined.parent_path(), ec));
        error = base::write_unflushed_new_file(joined, *text);
    }
    if (error) return base::fail(base::io_error_for_path(joined, error));
    return {};
}

base::Status save_request(RequestFileLock& lock, const fs::path& root, const fs::path& path, Request request,
                          const std::optional<std::vector<Example>>& expected_examples) {
    std::lock_guard guard(lock);
    return save_locked(root, path, std::move(request), expected_examples);
}

base::Status save_request_unchecked(RequestFileLock& lock, const fs::path& root, const fs::path& path,
                                    Request request) {
    return save_request(lock, root, path, std::move(request), std::nullopt);
}

base::Status save_recorded_draft(RequestFileLock& lock, const fs::path& root, const fs::path& path, Request request,
                                 const std::vector<Example>& expected_examples, const Request& recorded) {
    std::lock_guard guard(lock);
    return save_locked(root, path, std::move(request), expected_examples, &recorded);
}

// ---- new files published together -----------------------------------------------------------

NewRequestFiles::NewRequestFiles(fs::path root) : root_(std::move(root)) {}

NewRequestFiles::~NewRequestFiles() {
    for (std::size_t i = published_; i < files_.size(); ++i) {
        ::unlink((root_ / files_[i].path.parent_path() / files_[i].temporary).c_str());
    }
}

base::Status NewRequestFiles::write(const fs::path& path, const Request& request) {
    if (auto ok = validate_request_path(path); !ok) return ok;
    if (auto ok = refuse_too_deep(path); !ok) return ok;
    const fs::path joined = root_ / path;
    // The folders' links are looked at once per folder, not once per file, and publish looks
    // again just before the files get their names (bench_import_openapi, the 99 MB JSON document
    // of 51,828 operations synced into an empty collection, taskset -c 0,1, min / median / max of
    // 3 on a loaded machine: 10.3 / 10.9 / 16.4 s so, 15.1 / 16.3 / 17.4 s with the looks made
    // for every file).
    if (!ready_folders_.contains(path.parent_path())) {
        if (auto ok = ready_request_folder(root_, joined, path); !ok) return ok;
        ready_folders_.insert(path.parent_path());
    }
    auto text = request_file_text(joined, request);
    if (!text) return base::fail(std::move(text.error()));
    auto temporary = base::write_marked_temporary(joined, *text);
    if (!temporary) return base::fail(base::io_error_for_path(joined, temporary.error()));
    files_.push_back(File{path, temporary->filename().native()});
    return {};
}

base::Status NewRequestFiles::publish(RequestFileLock& lock, const std::function<fs::path(std::size_t)>& other_path) {
    if (published_ == files_.size()) return {};
    // One flush for all the files: each is whole on disk before any has its name (the bench
    // above: 10.3 / 10.9 / 16.4 s so, 79.7 / 82.3 / 173.9 s with a flush of every file and its
    // folder; the import of the same document into a new folder took 6.2 / 7.9 / 11.6 s).
    if (const std::error_code error = base::flush_file_system(root_)) return base::fail(base::io_error_for_path(root_, error));
    // Held while the names are given, as while a save looks for a free name and takes it; each
    // folder's lock too, as every writer of the collection's files holds it, so that a rename or a
    // save of another program instance that has just found a name free does not replace the file
    // published there. The files of one folder follow each other, so each lock is taken once.
    std::lock_guard guard(lock);
    std::set<fs::path> checked;
    std::optional<fs::path> locked_folder;
    base::FolderLock folder_lock;
    for (; published_ < files_.size(); ++published_) {
        const File& file = files_[published_];
        const fs::path temporary = root_ / file.path.parent_path() / file.temporary;
        fs::path path = file.path;
        for (;;) {
            if (auto ok = validate_request_path(path); !ok) return ok;
            const fs::path joined = root_ / path;
            if (!checked.contains(path.parent_path())) {
                if (auto ok = check_inside_collection(root_, joined, path); !ok) return ok;
                checked.insert(path.parent_path());
            }
            if (locked_folder != path.parent_path()) {
                folder_lock.release();
                auto held = lock_request_folder(root_, path);
                if (!held) return base::fail(std::move(held.error()));
                folder_lock = std::move(*held);
                locked_folder = path.parent_path();
            }
            const std::error_code error = base::publish_temporary(temporary, joined);
            if (!error) break;
            if (error != std::errc::file_exists) return base::fail(base::io_error_for_path(joined, error));
            path = other_path(published_);
        }
    }
    return {};
}

base::Result<fs::path> rename_request(RequestFileLock& lock, const fs::path& root, const fs::path& path,
                                      std::string_view new_name) {
    const std::string_view name = base::trim_unicode_space(new_name);
    if (name.empty()) return base::fail(base::app_error_new("invalid_request", "request name is required"));
    // Held from the search for a free name to the save, so no other writer takes that name; the
    // folder's lock (the request stays in its folder) also covers the removal of the old file.
    std::lock_guard guard(lock);
    auto joined = resolve_request_path(root, path);
    if (!joined) return base::fail(std::move(joined.error()));
    if (auto ok = validate_request_path(path); !ok) return base::fail(std::move(ok.error()));
    auto folder = lock_request_folder(root, path);
    if (!folder) return base::fail(std::move(folder.error()));
    auto request = read_request_file(*joined);
    if (!request) return base::fail(std::move(request.error()));
    request->name = std::string(name);
    const fs::path new_path = next_free_request_path(root, folder_of(path), request_file_stem(name), path);
    if (auto ok = check_written_path(new_path); !ok) return base::fail(std::move(ok.error()));
    if (auto ok = save_in_locked_folder(root, new_path, std::move(*request), std::nullopt); !ok) {
        return base::fail(std::move(ok.error()));
    }
    if (!same_path(new_path, path)) {
        const fs::path old_file = root / path;
        if (auto ok = check_inside_collection(root, old_file, path); !ok) return base::fail(std::move(ok.error()));
        if (auto ok = remove_file(old_file); !ok) return base::fail(std::move(ok.error()));
        prune_empty_folders(root, old_file.parent_path());
    }
    return new_path;
}

base::Status move_request(const fs::path& root, const fs::path& from, const fs::path& to) {
    if (auto source = resolve_request_path(root, from); !source) return base::fail(std::move(source.error()));
    if (auto ok = validate_request_path(to); !ok) return ok;
    if (same_path(to, from)) return {};
    if (auto ok = refuse_too_deep(to); !ok) return ok;
    const fs::path source = root / from;
    const fs::path target = root / to;
    const auto exists = [&] {
        return base::app_error_from_string("request_exists",
                                           fmt::format("request {} already exists", base::path_display(to)));
    };
    if (path_is_taken(target)) return base::fail(exists());
    if (auto ok = check_inside_collection(root, source, from); !ok) return ok;
    // Both folders are held, the source's and the target's (made first), from the look at the
    // source to the rename: no other writer replaces the file on its way.
    base::FolderLock folders;
    for (int attempt = 0;; ++attempt) {
        if (auto ok = check_inside_collection(root, target, to); !ok) return ok;
        const fs::path parent = target.parent_path();
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return base::fail(base::io_error_for_path(parent, ec));
        if (auto ok = check_inside_collection(root, target, to); !ok) return ok;
        auto held = base::lock_folders({source.parent_path(), parent});
        if (held) {
            folders = std::move(*held);
            break;
        }
        if (held.error() != std::errc::no_such_file_or_directory || attempt >= 8) {
            return base::fail(base::io_error_for_path(parent, held.error()));
        }
        // The source's folder went, and the source with it.
        if (auto source_now = resolve_request_path(root, from); !source_now) return base::fail(std::move(source_now.error()));
    }
    if (auto source_now = resolve_request_path(root, from); !source_now) return base::fail(std::move(source_now.error()));
    // A file that appeared at the target since the test above is never replaced.
    if (auto error = base::rename_no_replace(source, target)) {
        if (error == std::errc::file_exists) return base::fail(exists());
        return base::fail(base::io_error_for_path(source, error));
    }
    prune_empty_folders(root, source.parent_path());
    return {};
}

base::Result<fs::path> duplicate_request(RequestFileLock& lock, const fs::path& root, const fs::path& path) {
    std::lock_guard guard(lock);
    auto joined = resolve_request_path(root, path);
    if (!joined) return base::fail(std::move(joined.error()));
    auto request = read_request_file(*joined);
    if (!request) return base::fail(std::move(request.error()));
    request->name = fmt::format("{} copy", request->name);
    std::string base_stem = path.stem().native();
    if (base_stem.empty() || !base::is_valid_utf8(base_stem)) base_stem = "request";
    if (auto ok = validate_request_path(path); !ok) return base::fail(std::move(ok.error()));
    // The copy lies beside the request: the folder's lock covers the search for a free name and
    // the write.
    auto folder = lock_request_folder(root, path);
    if (!folder) return base::fail(std::move(folder.error()));
    fs::path copy_path = next_free_request_path(root, folder_of(path), base_stem + "-copy", std::nullopt);
    if (auto ok = check_written_path(copy_path); !ok) return base::fail(std::move(ok.error()));
    if (auto ok = save_in_locked_folder(root, copy_path, std::move(*request), std::nullopt); !ok) {
        return base::fail(std::move(ok.error()));
    }
    return copy_path;
}

base::Status delete_request(const fs::path& root, const fs::path& path) {
    auto joined = resolve_request_path(root, path);
    if (!joined) return base::fail(std::move(joined.error()));
    if (auto ok = check_inside_collection(root, *joined, path); !ok) return ok;
    auto folder = base::lock_folder(joined->parent_path());
    if (!folder) {
        // A folder that went took the file with it.
        if (auto now = resolve_request_path(root, path); !now) return base::fail(std::move(now.error()));
        return base::fail(base::io_error_for_path(joined->parent_path(), folder.error()));
    }
    // The file as it is now, under the folder's lock.
    if (auto now = resolve_request_path(root, path); !now) return base::fail(std::move(now.error()));
    if (auto ok = remove_file(*joined); !ok) return ok;
    prune_empty_folders(root, joined->parent_path());
    return {};
}

void prune_empty_folders(const fs::path& root, const fs::path& folder) {
    // "." parts and a trailing separator would make the same folder look different.
    const auto tidy = [](fs::path p) {
        p = p.lexically_normal();
        if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
        return p;
    };
    const fs::path base = tidy(root);
    fs::path current = tidy(folder);
    while (!current.empty() && current != base && path_starts_with(current, base)) {
        // rmdir removes only an empty folder and never follows a link.
        if (::rmdir(current.c_str()) != 0) return;
        const fs::path parent = current.parent_path();
        if (parent == current) return;
        current = parent;
    }
}

}  // namespace kv::model
