#pragma once
// Rules of request paths (paths of request files relative to the collection folder) and the
// path comparisons that the collection files share.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/paths.hpp"

namespace kv::model {

// True when the text after the last "." of `name` is exactly "yaml" ("a.yaml", "a.b.yaml"); a name
// without ".", whose only "." is its first character, or "..", has no extension.
bool is_yaml_file_name(std::string_view name);

// Whether git takes a part of a path for its own ".git" folder, as git refuses it in every index
// on every system: ".git" or its short name "git~1" in any letter case, followed only by dots and
// blanks (which Windows drops), or by ":" and a stream name. On a file system that ignores case,
// or an NTFS one, such a folder is the repository's own folder.
bool is_git_folder_name(std::string_view name);
// Whether a part of `path` ("/" and "\" both separate parts, as for git) is such a name. No
// request file lies there: git cannot carry it and a repository's folder holds git's files.
bool has_git_folder_part(std::string_view path);

// Refuses, in this order: a path with NUL bytes, a root or any other prefix, a ".." part,
// "collection.yaml" alone or a first part "environments" ("." parts left out), a part that git
// takes for its ".git" folder ("request path must not lie in a .git folder: {}"), and a file
// name that is not a YAML file name.
base::Status validate_request_path(const std::filesystem::path& path);

// Validates `path` and returns root/path when that is an existing regular file (following links);
// "request_not_found" otherwise.
base::Result<std::filesystem::path> resolve_request_path(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// A listing shows a request under its path with a backslash as "/" and bytes that are not UTF-8
// as U+FFFD, so a path that comes back from the page may name another file than the one shown
// (or none). Refuses ("invalid_path") a `path` below `root` that some other entry is shown as:
// a save would write a second file beside the one the user opened, or over a different one,
// and a move or delete would take the wrong one.
base::Status refuse_path_shown_for_another(const std::filesystem::path& root, const std::filesystem::path& path);

// "invalid_path" "request path must be relative and stay inside the collection: {}".
base::AppError path_outside_error(const std::filesystem::path& shown);

// Two paths are the same when their parts are the same exact texts, with both "/" and "\"
// separating parts ("a/b.yaml" and "a\b.yaml" are the same path).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Part-by-part byte order: the first differing part decides, compared by its bytes; a path whose
// parts run out first comes first ("a/b.yaml" < "a-b.yaml" < "a.yaml").
bool path_parts_less(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `base` or lies below it, compared part by part.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// A name is taken when the file system has an entry for it (a dangling link counts as taken).
bool path_is_taken(const std::filesystem::path& path);

// Checks, before a file below `root` is written, removed or moved, that the folder that holds
// `target` resolves (links followed, as far as it exists) to a folder inside the root, resolved the
// same way. Refuses otherwise with path_outside_error(shown); "io_error" when the root cannot be
// resolved; not_a_collection_folder when it resolves into an import's staging folder.
base::Status check_inside_collection(const std::filesystem::path& root, const std::filesystem::path& target,
                                     const std::filesystem::path& shown);

// True when the text of `path` holds a NUL byte (the system calls would stop there).
using base::has_nul;

}  // namespace kv::model
