#pragma once
// Names of the files and folders the application makes: slugs, request file stems, free request
// file names and new folders with a unique name.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/result.hpp"
#include "base/staged_entry.hpp"

namespace kv::model {

// The longest stem, in bytes, of a file or folder name made from user or imported text. With a
// numeric suffix and an extension the name stays far below the 255 bytes that every Linux file
// system takes for one name.
inline constexpr std::size_t max_file_stem_bytes = 120;

// `stem` cut to max_file_stem_bytes, at the start of a UTF-8 character. Every file and folder
// name made from user text goes through it before a number is added to make it unique.
std::string cut_file_stem(std::string_view stem);

// One character per character (Unicode scalar value) of `text`: ASCII letters lower-cased, ASCII
// digits kept, every other character "-". Nothing is collapsed or trimmed.
std::string slugify(std::string_view text);

// The slug with runs of "-" collapsed, cut by cut_file_stem and "-" trimmed from both ends; ""
// becomes "request", "collection" "collection-1" and "environments" "environments-1".
std::string request_file_stem(std::string_view request_name);

// The plain slug (no collapsing, no trimming) cut by cut_file_stem; "" becomes "unnamed",
// "collection" "collection-1" and "environments" "environments-1".
std::string import_file_stem(std::string_view name);

// The first of folder/<stem>.yaml, folder/<stem>-2.yaml (the stem cut by cut_file_stem), folder/<stem>-3.yaml, ... that is not
// taken below `root`, nor the path that another entry is shown as (refuse_path_shown_for_another);
// `own_path`, when given, counts as free. Returns a path relative to `root`.
std::filesystem::path next_free_request_path(const std::filesystem::path& root, const std::filesystem::path& folder,
                                             std::string_view stem,
                                             const std::optional<std::filesystem::path>& own_path);

// Creates a new folder directly in `parent`, named after `name` (its slug cut by cut_file_stem
// with "-" trimmed from both ends, or `default_name` when that leaves nothing), with "-2", "-3", ... appended while the
// name exists. Creating the folder is the test for a free name, so two callers never get the same
// folder. Any failure other than an existing name is "io_error" for the path tried.
base::Result<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent, std::string_view name,
                                                         std::string_view default_name);

// An import's staging folder: a new hidden folder directly in `parent` (".import-XXXXXX") in
// which a collection or workspace is made whole before publish_unique_folder gives it its name.
// It holds the program's marker (base::staged_marker_name) from its first moment under that name,
// and it comes locked: the sweep of another running copy of the program leaves it alone for as
// long as `fd` is open or this process lives. The staging folders that earlier imports into
// `parent` left, whose process has ended and that no import holds, are swept first
// (remove_stale_staging_folders, of any age), so a leftover in a folder that no start-up sweeps
// goes with the next import there. "io_error" for `parent` when no folder can be made.
base::Result<base::StagedEntry> create_staging_folder(const std::filesystem::path& parent);

// Whether a name is one that a staging folder has in its life: ".import-" and six letters or
// digits, or the names it has while it is made and while it is removed (base::has_staged_folder_name).
// The name alone proves nothing: a user's folder may have it (is_staging_folder).
bool is_staging_folder_name(std::string_view name);

// Whether `folder` (not followed when it is a link) is an import's staging folder: a folder with
// a staging folder's name that holds the program's marker. Any other folder, whatever its name,
// is the user's.
bool is_staging_folder(const std::filesystem::path& folder);

// Whether `path`, with its links and ".." resolved as far as it exists, is a staging folder or
// lies inside one. Such a folder is no collection, and its contents belong to no collection
// around it.
bool lies_in_staging_folder(const std::filesystem::path& path);

// "invalid_path" "{path} is an import's staging folder": a staging folder given where the user's
// folder is wanted (a workspace, the parent of an import or a new collection).
base::AppError staging_folder_refused(const std::filesystem::path& path);

// Whether the folder `target` (canonical) may receive a new collection folder (an import's, a
// new collection's) or an export file: it is refused, before anything is written, when it is or
// lies in a staging folder, and when it is or lies in a collection folder (the new
// collection.yaml, or the export, would be read as a file of the collection around it).
// "invalid_path" with the reason.
base::Status check_new_collection_parent(const std::filesystem::path& target);

// Removes the staging folders, with everything in them, that an import cut short (a crash
// before its rename) left directly in `parent`: only folders that carry the program's marker
// and whose process has ended (a symbolic link is never followed nor removed), only those last
// changed more than `age` ago (any when `age` is zero), and only while no import holds their
// lock. A folder with a staging folder's name but no marker is the user's and stays.
void remove_stale_staging_folders(const std::filesystem::path& parent,
                                  std::chrono::seconds age = base::stale_temporary_age);

// Renames `staging` to a free name directly in `parent`, chosen by the rule of
// create_unique_folder: the rename itself is the test for a free name (it never replaces
// anything), so two callers never get the same folder. Any failure other than a taken name is
// "io_error" for the path tried.
base::Result<std::filesystem::path> publish_unique_folder(const std::filesystem::path& staging,
                                                          const std::filesystem::path& parent, std::string_view name,
                                                          std::string_view default_name);

// A new folder directly in `parent`, made whole before anyone sees it: `write` fills a staging
// folder (create_staging_folder), the file system is flushed once, and the folder is renamed to
// a unique name made from `name` (publish_unique_folder), and the marker is taken out. It appears
// complete or not at all; a failure of any step removes the staging folder and is returned.
// `parent` is checked first (check_new_collection_parent). Returns the new folder.
base::Result<std::filesystem::path> publish_staged_folder(
    const std::filesystem::path& parent, std::string_view name, std::string_view default_name,
    const std::function<base::Status(const std::filesystem::path& staging)>& write);

// A new folder filled in several steps (a clone) before anyone sees it: `folder`, an empty folder
// inside an import's staging folder in the new folder's parent. publish_new_folder renames it to
// its unique name; discard_new_folder removes it. Until then a kill leaves a marked staging folder
// that the next sweep of the parent removes.
struct StagedNewFolder {
    base::StagedEntry staging;
    std::filesystem::path folder;
    std::string base_name;
};

// The staging of a new folder directly in `parent` named after `name` by the rule of
// create_unique_folder. The staging folders that earlier calls left in `parent`, whose process
// has ended, are swept first. A failure is "io_error" for the first name the folder would take.
base::Result<StagedNewFolder> stage_new_folder(const std::filesystem::path& parent, std::string_view name,
                                               std::string_view default_name);

// Renames the staged folder to a free name directly in `parent` (the rule and the failures of
// publish_unique_folder) and removes the staging folder (with the new folder when that failed).
// Returns the new folder.
base::Result<std::filesystem::path> publish_new_folder(StagedNewFolder& staged, const std::filesystem::path& parent);

// Removes the staged folder with everything in it.
void discard_new_folder(StagedNewFolder& staged);

}  // namespace kv::model
