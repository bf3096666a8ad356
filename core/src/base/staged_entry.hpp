#pragma once
// Entries that are made whole under a temporary name before they are renamed into place (an
// import's folder, the update's copy of the program, a download): their names, their creation
// under a lock, and the one sweep that removes those a crash left behind.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/owned_fd.hpp"

namespace kv::base {

enum class StagedKind { file, folder };

// A staged entry and the descriptor that holds its lock (a file is open for reading and
// writing). While the descriptor is open, remove_unused_staged of any process leaves the entry
// alone; the lock goes with the descriptor.
struct StagedEntry {
    std::filesystem::path path;
    OwnedFd fd;
};

// Whether `name` is `prefix` followed by six letters or digits, as create_staged names them.
bool is_staged_name(std::string_view name, std::string_view prefix);

// The file that every staged folder holds from before it gets its name: the program's proof that
// it made the folder. Its first line names the program's staging, the next ones the process that
// made it (boot, pid and start time), so that a sweep can tell a folder in use from a leftover.
// A folder with a staged name but without this file is somebody else's: it is never swept,
// hidden or refused.
inline constexpr std::string_view staged_marker_name = ".kelvanore-staged";

// The name a staged folder has while its marker is written, before it is renamed to
// "<prefix>XXXXXX": "<fresh_staged_prefix>XXXXXX". A folder thus appears under its staged name
// only with its marker in it.
inline constexpr std::string_view fresh_staged_prefix = ".kelvanore-staging-";

// The name a staged folder is given when it is removed, before anything in it goes:
// "<removal_staged_prefix>XXXXXX" beside it. Its contents go first, the marker last and the
// folder itself after it, so a removal cut short leaves a folder of this name that holds the
// marker, or nothing at all, and the next sweep of that folder ends the removal.
inline constexpr std::string_view removal_staged_prefix = ".kelvanore-removing-";

// Whether `name` is one that a staged folder of `prefix` has in its life: "<prefix>XXXXXX", the
// fresh name or the removal name.
bool has_staged_folder_name(std::string_view name, std::string_view prefix);

// Whether `folder` (not followed when it is a link) is a staged folder of `prefix`: a real folder
// with one of the names of has_staged_folder_name that holds the marker.
bool is_marked_staged_folder(const std::filesystem::path& folder, std::string_view prefix);

// A new entry "<prefix>XXXXXX" directly in `folder`: a file (mode 0600) or a folder (mode 0777
// less the umask, as any new folder), locked before it is handed out. A folder holds its marker
// from its first moment under that name (it is made under the fresh name, marked, locked, then
// renamed); remove_staged_marker takes the marker out once the folder is published. One that a
// sweep removed between its creation and the lock is made again. On a file system without locks
// the entry comes unlocked, and the marker still keeps every sweep off it while this process
// lives. The system's error when none can be made.
std::expected<StagedEntry, std::error_code> create_staged(const std::filesystem::path& folder, std::string_view prefix,
                                                          StagedKind kind);

// Takes the marker out of a staged folder that has been renamed to its published name (through
// the held descriptor, so wherever the folder now is).
std::error_code remove_staged_marker(const StagedEntry& entry);

// Removes the staged folder `entry` (its descriptor open on the folder, locked by its maker or a
// sweep) with everything in it, never following a link: it is renamed to a removal name beside
// it, then its contents go, then its marker, then the folder. At no moment does a folder of a
// staged name stand without the marker, or a folder of the removal name with anything in it but
// the marker. The first error; what stays then is a removal folder that holds the marker, which
// a sweep removes once the marker's process has ended.
std::error_code remove_staged_folder(const StagedEntry& entry);

// Removes the staged entries of `prefix` and `kind` directly in `folder` (a folder with everything
// in it, by remove_staged_folder) that nobody uses: only names of that form, only real files or
// folders (a symbolic link is never followed nor removed), only while no process holds their
// lock, and, when `age` is above zero, only those last changed more than `age` ago. A folder goes
// only when it holds the marker and the marker's process has ended (whatever `age`); a fresh
// folder of a creation cut short goes when it holds nothing but, at most, its marker. A folder
// sweep also ends the removals cut short in `folder`, whatever their prefix and age: a removal
// folder goes when its marker's process has ended, or when it holds nothing but, at most, its
// marker. Failures are passed over.
void remove_unused_staged(const std::filesystem::path& folder, std::string_view prefix, StagedKind kind,
                          std::chrono::seconds age = std::chrono::seconds::zero());

}  // namespace kv::base
