/*
 * Turns free-text names into file and folder names and claims folders on disk without replacing
 * what is there. Text is reduced to lower-case ASCII letters, digits and dashes, cut to a byte
 * limit and numbered when the name is taken. New folders can be filled under a staging name and
 * then renamed into place, so a half-written one does not appear under its final name. That runs
 * in one call through publish_staged_folder, or as stage_new_folder followed by publish_new_folder
 * or discard_new_folder. The folder functions find a free name by trying to take it, while
 * next_free_request_path merely looks.
 */
#include "model/naming.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "model/request_path.hpp"

namespace kv::model {

namespace fs = std::filesystem;

namespace {

// Text that is empty or all dashes gives an empty string, which callers replace with a default
// name.
std::string trim_dashes(std::string_view s) {
    const auto first = s.find_first_not_of('-');
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of('-');
    return std::string(s.substr(first, last - first + 1));
}

// A stem "collection" would yield collection.yaml, the file that marks a collection folder, and
// "environments" is the name of the environments folder. The comparison is case-sensitive, so the
// stem must already be slugified.
std::string rename_reserved(std::string stem, std::string_view empty_name) {
    if (stem.empty()) return std::string(empty_name);
    if (stem == "collection") return "collection-1";
    if (stem == "environments") return "environments-1";
    return stem;
}

}  // namespace

// The limit counts bytes, not characters. If it falls on the second byte of a two-byte character,
// end moves back by one and the whole character is dropped.
std::string cut_file_stem(std::string_view stem) {
    if (stem.size() <= max_file_stem_bytes) return std::string(stem);
    std::size_t end = max_file_stem_bytes;
    // Back to the first byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    return std::string(stem.substr(0, end));
}

// Each character outside a-z, A-Z and 0-9 becomes one dash, however many bytes it has: "Über uns"
// gives "-ber-uns". Runs and outer dashes are kept for the caller to deal with.
std::string slugify(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // A UTF-8 continuation byte belongs to the character already emitted.
        if (c >= 0x80 && c <= 0xBF) continue;
        if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
        else out.push_back('-');
    }
    return out;
}

std::string request_file_stem(std::string_view request_name) {
    std::string collapsed;
    for (const char c : slugify(request_name)) {
        // Keeps the first dash of a run: "Get  /users/" slugifies to "get---users-", collapses to
        // "get-users-" and is then trimmed to "get-users".
        if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
        collapsed.push_back(c);
    }
    // Trimming is done twice because the cut can leave a new dash at the end.
    return rename_reserved(trim_dashes(cut_file_stem(trim_dashes(collapsed))), "request");
}

// Dashes are neither collapsed nor trimmed here, unlike in request_file_stem, so "!!!" stays "---"
// and "unnamed" is used just for an empty name.
std::string import_file_stem(std::string_view name) {
    return rename_reserved(cut_file_stem(slugify(name)), "unnamed");
}

// Returns a path relative to root and reserves nothing, so the name can be taken before the caller
// writes. With get.yaml and get-2.yaml taken, the stem "get" gives get-3.yaml.
fs::path next_free_request_path(const fs::path& root, const fs::path& folder, std::string_view stem,
                                const std::optional<fs::path>& own_path) {
    // The number is added after the cut, so a numbered stem may exceed the limit by its suffix.
    // The local string must outlive the loop, as stem views it.
    const std::string cut = cut_file_stem(stem);
    stem = cut;
    for (std::uint64_t n = 1;; ++n) {
        const std::string file = n == 1 ? fmt::format("{}.yaml", stem) : fmt::format("{}-{}.yaml", stem, n);
        fs::path candidate = folder.empty() ? fs::path(file) : folder / file;
        // Tested before the taken check, since the request's own file exists and would otherwise
        // push it to a higher number.
        if (own_path && same_path(candidate, *own_path)) return candidate;
        // Free: no entry has the name, and no entry is shown under it (a name with a backslash
        // or one that is not UTF-8), which the new file would then be listed beside.
        if (!path_is_taken(root / candidate) && refuse_path_shown_for_another(root, candidate)) return candidate;
    }
}

namespace {

// The default name is used exactly as passed, without slugifying or cutting.
std::string folder_base_name(std::string_view name, std::string_view default_name) {
    std::string base_name = trim_dashes(cut_file_stem(trim_dashes(slugify(name))));
    if (base_name.empty()) base_name = std::string(default_name);
    return base_name;
}

// The first candidate name that `make` accepts: base, base-2, base-3, ...
template <class Make>
base::Result<fs::path> first_free_folder(const fs::path& parent, const std::string& base_name, Make make) {
    // System calls stop at a NUL, so such a path would act on a different, shorter one.
    if (has_nul(parent) || has_nul(base_name)) {
        return base::fail(path_outside_error(parent / base_name));
    }
    for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = parent / (n == 1 ? base_name : fmt::format("{}-{}", base_name, n));
        const std::error_code error = make(candidate);
        if (!error) return candidate;
        // These two errors mean the name is in use, so the next number is tried. Anything else,
        // such as a missing permission, would fail for every number and ends the loop.
        if (error != std::errc::file_exists && error != std::errc::directory_not_empty) {
            return base::fail(base::io_error_for_path(candidate, error));
        }
    }
}

}  // namespace

// mkdir both tests and takes the name in one step, so two callers cannot be given the same folder.
base::Result<fs::path> create_unique_folder(const fs::path& parent, std::string_view name,
                                            std::string_view default_name) {
    return first_free_folder(parent, folder_base_name(name, default_name), [](const fs::path& candidate) {
        if (::mkdir(candidate.c_str(), 0777) == 0) return std::error_code();
        return std::error_code(errno, std::system_category());
    });
}

namespace {
// Creation, recognition and clean-up share this prefix; they have to agree on it.
constexpr std::string_view staging_prefix = ".import-";
}  // namespace

base::Result<base::StagedEntry> create_staging_folder(const fs::path& parent) {
    if (has_nul(parent)) return base::fail(path_outside_error(parent));
    // Whatever their age: a staging folder that another import made a moment ago and has not
    // locked yet may go, as its import then notices and makes another (base::create_staged).
    remove_stale_staging_folders(parent, std::chrono::seconds::zero());
    auto staging = base::create_staged(parent, staging_prefix, base::StagedKind::folder);
    if (!staging) return base::fail(base::io_error_for_path(parent, staging.error()));
    return std::move(*staging);
}

bool is_staging_folder_name(std::string_view name) { return base::has_staged_folder_name(name, staging_prefix); }

bool is_staging_folder(const fs::path& folder) { return base::is_marked_staged_folder(folder, staging_prefix); }

// The path itself counts as well as its parents. Resolving links first catches a link that leads
// into a staging folder, and weakly_canonical accepts a path whose tail does not exist yet.
bool lies_in_staging_folder(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    fs::path prefix;
    for (const fs::path& part : real) {
        prefix /= part;
        const std::string& name = part.native();
        // The name test comes first, so is_staging_folder runs just for parts that have a staging
        // name.
        if (base::has_staged_folder_name(name, staging_prefix) && is_staging_folder(prefix)) {
            return true;
        }
    }
    return false;
}

base::AppError staging_folder_refused(const fs::path& path) {
    return base::app_error_from_string("invalid_path",
                                       fmt::format("{} is an import's staging folder", base::path_display(path)));
}

// Walks from the target up to the root: with /w/shop/collection.yaml present, /w/shop/a/b is
// refused and the message names /w/shop.
base::Status check_new_collection_parent(const fs::path& target) {
    if (has_nul(target)) return base::fail(path_outside_error(target));
    if (lies_in_staging_folder(target)) return base::fail(staging_folder_refused(target));
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(target, ec);
    for (fs::path folder = ec ? target : real;; folder = folder.parent_path()) {
        if (fs::is_regular_file(folder / "collection.yaml", ec)) {
            return base::fail(base::app_error_from_string(
                "invalid_path", fmt::format("{} lies in the collection folder {}; choose a folder outside it",
                                            base::path_display(target), base::path_display(folder))));
        }
        // Tested after the check so that the root is examined too; the parent of "/" is "/" again,
        // so the loop would not end without it.
        if (!folder.has_relative_path()) break;
    }
    return {};
}

void remove_stale_staging_folders(const fs::path& parent, std::chrono::seconds age) {
    base::remove_unused_staged(parent, staging_prefix, base::StagedKind::folder, age);
}

// On failure the staging folder stays where it is, and removing it is left to the caller.
base::Result<fs::path> publish_unique_folder(const fs::path& staging, const fs::path& parent, std::string_view name,
                                             std::string_view default_name) {
    return first_free_folder(parent, folder_base_name(name, default_name),
                             [&](const fs::path& candidate) { return base::rename_no_replace(staging, candidate); });
}

// The write callback receives the staging path, not the final one, so it must not store that path
// in what it writes.
base::Result<fs::path> publish_staged_folder(const fs::path& parent, std::string_view name, std::string_view default_name,
                                             const std::function<base::Status(const fs::path&)>& write) {
    if (auto refused = check_new_collection_parent(parent); !refused) return base::fail(std::move(refused.error()));
    auto staging = create_staging_folder(parent);
    if (!staging) return base::fail(std::move(staging.error()));
    const fs::path& folder = staging->path;
    base::Status written = write(folder);
    if (written) {
        // Flushed before the rename, so that a crash afterwards does not leave the final name on
        // incomplete contents.
        if (const std::error_code error = base::flush_file_system(folder)) {
            written = base::fail(base::io_error_for_path(folder, error));
        }
    }
    // A failed write or flush takes the same route as a failed rename, so one branch below cleans
    // up for all three.
    base::Result<fs::path> published = written ? publish_unique_folder(folder, parent, name, default_name)
                                               : base::Result<fs::path>(std::unexpect, std::move(written.error()));
    if (!published) {
        (void)base::remove_staged_folder(*staging);
        return published;
    }
    // The published folder is the user's from now on: nothing of the staging stays in it. A
    // marker that a crash left here is harmless, as the folder no longer has a staging name.
    (void)base::remove_staged_marker(*staging);
    return published;
}

}  // namespace kv::model

namespace kv::model {

namespace {
// The folder inside a staging folder that becomes the new folder.
constexpr std::string_view staged_new_folder_name = "new";
}  // namespace

// The new folder is a child of the staging folder, so publishing moves just the child. The caller
// fills it and must then call publish_new_folder or discard_new_folder.
base::Result<StagedNewFolder> stage_new_folder(const fs::path& parent, std::string_view name,
                                               std::string_view default_name) {
    std::string base_name = folder_base_name(name, default_name);
    const fs::path first = parent / base_name;
    if (has_nul(parent) || has_nul(base_name)) return base::fail(path_outside_error(first));
    remove_stale_staging_folders(parent, std::chrono::seconds::zero());
    auto staging = base::create_staged(parent, staging_prefix, base::StagedKind::folder);
    // Errors name the intended folder, parent/base_name, rather than a staging path the user does
    // not know.
    if (!staging) return base::fail(base::io_error_for_path(first, staging.error()));
    fs::path folder = staging->path / staged_new_folder_name;
    if (::mkdir(folder.c_str(), 0777) != 0) {
        // errno is saved first because the removal below may change it.
        const std::error_code error(errno, std::system_category());
        (void)base::remove_staged_folder(*staging);
        return base::fail(base::io_error_for_path(first, error));
    }
    return StagedNewFolder{std::move(*staging), std::move(folder), std::move(base_name)};
}

// The parent must be on the staging folder's file system, as a rename cannot cross to another.
// Afterwards staged is spent, even on failure, so a retry has to stage again.
base::Result<fs::path> publish_new_folder(StagedNewFolder& staged, const fs::path& parent) {
    auto published = first_free_folder(parent, staged.base_name, [&](const fs::path& candidate) {
        return base::rename_no_replace(staged.folder, candidate);
    });
    // Published or not, nothing of the staging stays: the staging folder goes, with the new
    // folder when it could not be published.
    (void)base::remove_staged_folder(staged.staging);
    return published;
}

void discard_new_folder(StagedNewFolder& staged) { (void)base::remove_staged_folder(staged.staging); }

}  // namespace kv::model
