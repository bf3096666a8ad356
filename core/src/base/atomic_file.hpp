#pragma once
// File writes that never leave a half-written target, and renames that never replace a file.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kv::base {

// Writes `contents` to a new file in the target's folder, flushes it to disk and puts it in
// place of `target`. Either the target holds the whole new contents afterwards, or it is unchanged
// and no temporary file is left. The file is made unnamed where the file system can (O_TMPFILE),
// carries temporary_mark from before it has any name until it is the target, and has a temporary
// name (".<name>.tmp-XXXXXX", which never looks like a YAML file) only from its link to its
// rename over the target; a write to a target that does not exist gives the file the target's
// name at once. So a kill at any moment leaves the old target or the new one, and at most a
// marked temporary that the sweeps remove. Where the file system makes no unnamed files, the
// temporary is made under its name and marked just after (a kill between leaves it unmarked, and
// it then stays as the user's); where it takes no extended attributes, nothing is marked. A
// symbolic link at `target` is replaced by the file, its destination is not touched. A replaced
// file's permissions are kept; a new file gets the system's (the umask, a folder's default ACL).
// Returns the first system error, or an empty error code.
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view contents);

// The same write without the flush: the target still holds its old or its whole new contents
// whenever the program stops (a kill included), but a crash of the machine may lose the new
// contents. For copies that can be fetched again, where one flush per file would cost more than
// it protects.
std::error_code write_file_atomically_unflushed(const std::filesystem::path& target, std::string_view contents);

// The same write for a file that must be new: the file never replaces one that appeared at
// `target` in the meantime (std::errc::file_exists then, and `target` is left as it is).
std::error_code write_new_file_atomically(const std::filesystem::path& target, std::string_view contents);

// The write of write_file_atomically (with `replace`, flushed when `flush`) or of
// write_new_file_atomically where the file system makes no unnamed files: the temporary made
// under its name. Used there; exposed for tests.
std::error_code write_through_named_temporary(const std::filesystem::path& target, std::string_view contents,
                                              bool replace, bool flush);

// Writes `contents` to a new file at `target` (std::errc::file_exists when something is there),
// without a flush: for a folder that is written whole and flushed once (flush_file_system) before
// it is renamed into place. A file left half-written by a failure is the caller's to remove with
// its folder.
std::error_code write_unflushed_new_file(const std::filesystem::path& target, std::string_view contents);

// For a writer of many new files that flushes them all at once: writes `contents`, without a
// flush, to a new temporary file beside `target`, of the name and mark that the temporaries of
// write_file_atomically have (".<name>.tmp-XXXXXX", temporary_mark) and the permissions of a new
// file. The file carries its mark from its first moment under a name: it is made unnamed, marked
// and filled, and then linked under the temporary's name (where the file system cannot make an
// unnamed file, it is made under that name and marked at once). Returns the temporary's path; a
// failure leaves none. publish_temporary gives it its name once the file system is flushed
// (flush_file_system).
std::expected<std::filesystem::path, std::error_code> write_marked_temporary(const std::filesystem::path& target,
                                                                            std::string_view contents);

// Gives a temporary of write_marked_temporary the name `target` unless something is there
// (std::errc::file_exists then, and the temporary stays as it is), then takes its mark off. A stop
// between the two leaves a marked file under a name that no sweep looks at, which does no harm.
std::error_code publish_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Flushes everything written to the file system that holds `path` (syncfs).
std::error_code flush_file_system(const std::filesystem::path& path);

// A crash between the temporary file and the rename leaves the temporary file behind. These
// remove such leftovers: only names of exactly that form (a dot, a name of at least one byte,
// ".tmp-" and the six letters or digits that mkstemp puts in), only regular files (a symbolic
// link is never followed nor removed) that carry temporary_mark, and only those last changed
// more than `age` ago, long after any write still in progress would have renamed its file. A
// file of that name without the mark is the user's and stays.
inline constexpr std::chrono::seconds stale_temporary_age = std::chrono::hours(1);

// The extended attribute that marks a temporary file of these writes as the program's. A target
// may keep it when a kill came just after the write put the file in place; it means nothing
// there, as the sweeps look at temporary names only.
inline constexpr std::string_view temporary_mark = "user.kelvanore.temporary";

bool is_temporary_file_name(std::string_view name);

// Removes `path` when it is such a leftover. True when its name has the temporary form and it is
// a regular file, removed or not, marked or not (so a folder walk can pass it by; such a name is
// no YAML file name); false for anything else.
bool remove_if_stale_temporary(const std::filesystem::path& path,
                               std::chrono::seconds age = stale_temporary_age);

// Removes the leftovers directly in `folder` (not below it).
void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age = stale_temporary_age);

// Renames `from` to `to` unless `to` exists (std::errc::file_exists then). The check and the
// rename are one step of the file system; where it cannot do that, the file is linked to the
// new name (which fails the same way for an existing name) and the old name removed.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The link-and-unlink form of rename_no_replace, used where the file system refuses the
// one-step rename. Exposed for tests.
std::error_code rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kv::base
