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

// A new entry "<prefix>XXXXXX" directly in `folder`: a file (mode 0600) or a folder (mode 0777
// less the umask, as any new folder), locked before it is handed out. One that a sweep removed between its creation and the lock is
// made again. On a file system without locks the entry comes unlocked, and no sweep can take it
// either. The system's error when none can be made.
std::expected<StagedEntry, std::error_code> create_staged(const std::filesystem::path& folder, std::string_view prefix,
                                                          StagedKind kind);

// Removes the staged entries of `prefix` and `kind` directly in `folder` (a folder with everything
// in it) that nobody uses: only names of that form, only real files or folders (a symbolic link
// is never followed nor removed), only while no process holds their lock, and, when `age` is
// above zero, only those last changed more than `age` ago. Failures are passed over.
void remove_unused_staged(const std::filesystem::path& folder, std::string_view prefix, StagedKind kind,
                          std::chrono::seconds age = std::chrono::seconds::zero());

}  // namespace kv::base
