/*
 * Saves, renames and deletes the environment files in a collection's "environments" folder. An
 * environment is identified by the name inside its file, not by the file name, so a change first
 * lists the folder and lets locate choose the file. Saving validates the new text and writes it
 * before the old file goes. The overloads that take an EnvironmentFileLock hold it around the
 * plain ones, which then take the folder's own lock; the staged write uses neither lock.
 */
#include "model/environment_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/folder_lock.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "model/collection.hpp"
#include "model/file_limits.hpp"
#include "model/naming.hpp"
#include "model/request_path.hpp"

namespace kv::model {

namespace fs = std::filesystem;

namespace {

// The file stem for a name, without hyphens at either end: a slug "-dev-eu-" becomes "dev-eu". The
// end is trimmed again after the cut, which may fall just behind a hyphen. Empty when the slug has
// nothing but hyphens.
std::string file_slug(std::string_view name) {
    const std::string slug = slugify(name);
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::string cut = cut_file_stem(std::string_view(slug).substr(first, slug.find_last_not_of('-') - first + 1));
    return cut.substr(0, cut.find_last_not_of('-') + 1);
}

// The environment files of a folder with the name each one holds (none when it does not read).
struct EnvironmentFile {
    fs::path path;
    std::optional<std::string> name;
};

// A file that cannot be read or parsed stays in the list without a name, so that locate can tell
// it from a file holding another environment. A folder that cannot be opened gives an empty list.
std::vector<EnvironmentFile> list_environment_files(const fs::path& folder) {
    std::vector<EnvironmentFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_yaml_file_name(path.filename().native())) continue;
        EnvironmentFile file{path, std::nullopt};
        if (auto text = base::read_utf8_file(path, max_model_file_bytes)) {
            if (auto environment = environment_from_yaml(*text)) file.name = std::move(environment->name);
        }
        files.push_back(std::move(file));
    }
    // Directory order is unspecified; sorting makes locate's "first file" the same on each run.
    std::sort(files.begin(), files.end(),
              [](const EnvironmentFile& a, const EnvironmentFile& b) { return a.path.native() < b.path.native(); });
    return files;
}

// The file of the environment `name`: the file named after it when it holds that name, else the
// first file that does; else the file named after it unless it holds another environment.
std::optional<fs::path> locate(const std::vector<EnvironmentFile>& files, std::string_view name,
                               const fs::path& slug_path) {
    const EnvironmentFile* at_slug = nullptr;
    const EnvironmentFile* holder = nullptr;
    for (const auto& file : files) {
        if (file.path == slug_path) at_slug = &file;
        // With a.yaml and dev.yaml both holding the wanted name and slug_path being dev.yaml,
        // a.yaml is taken first and dev.yaml then replaces it. A later duplicate at another path
        // does not.
        if (file.name == name && (holder == nullptr || file.path == slug_path)) holder = &file;
    }
    if (holder) return holder->path;
    // No file holds the wanted name here, so a name at slug_path belongs to another environment,
    // which must not be overwritten or deleted. Otherwise slug_path is returned even if no such
    // file exists.
    if (at_slug && at_slug->name) return std::nullopt;
    return slug_path;
}

base::AppError environment_exists(std::string_view name) {
    return base::app_error_from_string("environment_exists", fmt::format("environment '{}' already exists", name));
}

}  // namespace

base::Result<fs::path> environment_file_path(const fs::path& folder, std::string_view name) {
    const std::string slug = file_slug(name);
    // A name that is not blank can still leave an empty slug, which would give the file name
    // ".yaml".
    if (base::is_blank(name) || slug.empty()) {
        return base::fail(base::app_error_new("invalid_environment", "environment name is required"));
    }
    return folder / fmt::format("{}.yaml", slug);
}

// Without previous_name this creates an environment; with it, the file of that environment is
// rewritten or replaced. It takes the folder's lock itself, so a caller must not already hold that
// one.
base::Status save_environment(const fs::path& root, const std::optional<std::string>& previous_name,
                              const Environment& environment) {
    const fs::path folder = root / "environments";
    // No x.yaml is written; it only gives the check a path inside the folder. The check comes
    // before create_directories so that a refused root gets no new folder, and is repeated once
    // the folder exists.
    if (auto ok = check_inside_collection(root, folder / "x.yaml", folder); !ok) return ok;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    if (auto ok = check_inside_collection(root, folder / "x.yaml", folder); !ok) return ok;
    // The folder's lock, which every writer of the collection's files holds (a sync apply among
    // them), from the listing to the last change.
    auto held = base::lock_folder(folder);
    if (!held) return base::fail(base::io_error_for_path(folder, held.error()));

    auto new_slug = environment_file_path(folder, environment.name);
    if (!new_slug) return base::fail(std::move(new_slug.error()));
    std::optional<fs::path> old_slug;
    if (previous_name) {
        auto p = environment_file_path(folder, *previous_name);
        if (!p) return base::fail(std::move(p.error()));
        old_slug = std::move(*p);
    }

    const auto files = list_environment_files(folder);
    std::optional<fs::path> old_path;
    if (previous_name) old_path = locate(files, *previous_name, *old_slug);
    // False for every path when there is no previous name, so a new environment can never take
    // over an existing file.
    const auto is_old = [&](const fs::path& p) { return old_path && *old_path == p; };

    const auto exists = [&] { return environment_exists(environment.name); };
    fs::path new_path = *new_slug;
    if (auto holder = std::find_if(files.begin(), files.end(),
                                   [&](const EnvironmentFile& f) { return f.name == environment.name; });
        holder != files.end()) {
        // An environment of that name exists: only its own file may be written.
        const auto own = locate(files, environment.name, *new_slug);
        // Saving "Dev" under its own name when team.yaml holds it keeps team.yaml and creates no
        // second file. Renaming "Dev" to an existing "Prod" is refused, because the file of "Prod"
        // is not the old one.
        if (!own || !is_old(*own)) return base::fail(exists());
        new_path = *own;
    } else if (path_is_taken(new_path) && !is_old(new_path)) {
        return base::fail(exists());
    }

    auto text = environment_to_yaml(environment);
    if (!text) return base::fail(base::yaml_error_for_path(new_path, std::move(text.error())));
    // Read back as the loader reads it before anything is replaced: the collection must open again.
    if (auto back = environment_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(new_path, std::move(back.error())));
    }
    if (auto refused = refuse_oversized_model_file(new_path, *text); !refused) return refused;
    // A file that was free at the check is created without replacing one that appeared since.
    if (!path_is_taken(new_path)) {
        if (auto error = base::write_new_file_atomically(new_path, *text)) {
            if (error == std::errc::file_exists) return base::fail(exists());
            return base::fail(base::io_error_for_path(new_path, error));
        }
    } else if (auto error = base::write_file_atomically(new_path, *text)) {
        return base::fail(base::io_error_for_path(new_path, error));
    }
    // The old file goes only after the new one is written, so a failed write leaves the old
    // environment in place. When both paths are equal, the unlink would delete what was just
    // saved.
    if (old_path && *old_path != new_path && path_is_taken(*old_path)) {
        if (::unlink(old_path->c_str()) != 0) {
            return base::fail(base::io_error_for_path(*old_path, {errno, std::system_category()}));
        }
    }
    return {};
}

base::Status save_environment_new(const fs::path& root, const Environment& environment) {
    return save_environment(root, std::nullopt, environment);
}

// Meant for a new folder that is still being filled, so it neither lists nor compares names: a
// clash shows only as a file name already in use, which also catches a repeated environment name.
base::Status write_staged_environment_file(const fs::path& root, const Environment& environment) {
    const fs::path folder = root / "environments";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::io_error_for_path(folder, ec));
    auto path = environment_file_path(folder, environment.name);
    if (!path) return base::fail(std::move(path.error()));
    auto text = environment_to_yaml(environment);
    if (!text) return base::fail(base::yaml_error_for_path(*path, std::move(text.error())));
    if (auto back = environment_from_yaml(*text); !back) {
        return base::fail(base::yaml_error_for_path(*path, std::move(back.error())));
    }
    if (auto refused = refuse_oversized_model_file(*path, *text); !refused) return refused;
    // In a new folder, a file already there is an earlier environment of the same file name.
    if (auto error = base::write_unflushed_new_file(*path, *text)) {
        if (error == std::errc::file_exists) return base::fail(environment_exists(environment.name));
        return base::fail(base::io_error_for_path(*path, error));
    }
    return {};
}

// Deleting an environment that is not there succeeds, but a name that gives no file name is an
// error.
base::Status delete_environment(const fs::path& root, std::string_view name) {
    const fs::path folder = root / "environments";
    auto slug_path = environment_file_path(folder, name);
    if (!slug_path) return base::fail(std::move(slug_path.error()));
    auto held = base::lock_folder(folder);
    if (!held) {
        // No folder: nothing to delete.
        if (held.error() == std::errc::no_such_file_or_directory || held.error() == std::errc::not_a_directory) return {};
        return base::fail(base::io_error_for_path(folder, held.error()));
    }
    // The file named after the environment is also chosen when its content does not parse, so a
    // broken file can still be deleted by name. No path means that file holds another environment.
    const auto path = locate(list_environment_files(folder), name, *slug_path);
    if (!path) return {};
    if (auto ok = check_inside_collection(root, *path, *path); !ok) return ok;
    // locate may return a path where no file exists, so a missing file counts as deleted.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return base::fail(base::io_error_for_path(*path, {errno, std::system_category()}));
    }
    return {};
}

// The mutex is taken before the folder's lock, here and in the two overloads below. They call the
// plain versions because locking this mutex twice on one thread is undefined.
base::Status save_environment(EnvironmentFileLock& lock, const fs::path& root,
                              const std::optional<std::string>& previous_name, const Environment& environment) {
    const std::lock_guard guard(lock);
    return save_environment(root, previous_name, environment);
}

base::Status save_environment_new(EnvironmentFileLock& lock, const fs::path& root, const Environment& environment) {
    const std::lock_guard guard(lock);
    return save_environment(root, std::nullopt, environment);
}

base::Status delete_environment(EnvironmentFileLock& lock, const fs::path& root, std::string_view name) {
    const std::lock_guard guard(lock);
    return delete_environment(root, name);
}

}  // namespace kv::model
