#pragma once
// The lock of a folder, which every writer of the files in it holds while it checks a file and
// replaces (or creates, or removes) it, so that no writer replaces what another wrote between its
// check and its write: threads of this program and other program instances on the same folders
// alike. It makes no file of its own: it is flock(2) on the folder itself, which conflicts between
// any two opens of the folder, in one process or in two. Not re-entrant: a holder that asks for a
// folder it holds waits for itself.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "base/owned_fd.hpp"

namespace kv::base {

// Held folder locks; released by the destructor (or release()).
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() = default;

    void release();

private:
    friend std::expected<FolderLock, std::error_code> lock_folders(std::span<const std::filesystem::path> folders);
    friend std::expected<FolderLock, std::error_code> try_lock_folder(const std::filesystem::path& folder);

    // Each folder's open description, which holds its flock until it is closed.
    std::vector<OwnedFd> folders_;
    // Held instead of the flocks on a file system that gives none (see folder_lock.cpp).
    std::unique_lock<std::mutex> in_process_;
};

// Takes the lock of every folder of `folders` (one folder named twice, or by two names, counts
// once), waiting for each holder, of this program or another, to let go. The folders are taken in
// the order of their identity on the file system, so two holders of overlapping folders never wait
// for each other in a circle. Once held, each folder's path must still lead to the folder locked:
// one that was removed or replaced meanwhile is opened and locked again, and one that is gone
// gives std::errc::no_such_file_or_directory (a writer makes it again and asks once more).
// Another error of the system when a folder cannot be opened; nothing is held then.
std::expected<FolderLock, std::error_code> lock_folders(std::span<const std::filesystem::path> folders);
std::expected<FolderLock, std::error_code> lock_folder(const std::filesystem::path& folder);
std::expected<FolderLock, std::error_code> lock_folders(std::initializer_list<std::filesystem::path> folders);

// The lock of one folder if nobody holds it: std::errc::resource_unavailable_try_again when
// another holder does. On a file system that gives no flock it holds nothing and always succeeds.
std::expected<FolderLock, std::error_code> try_lock_folder(const std::filesystem::path& folder);

}  // namespace kv::base
