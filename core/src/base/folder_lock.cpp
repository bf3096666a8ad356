#include "base/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kv::base {

namespace fs = std::filesystem;

namespace {

std::error_code folder_error() { return {errno, std::system_category()}; }

// On a file system that gives no flock (a network file system without a lock service answers
// ENOLCK; where flock is emulated by byte-range locks, a folder, which opens for reading only,
// gets EBADF), the program's writers exclude each other through this one lock of the process
// instead: a second program instance on such a file system is then not held off. It is taken
// before any flock (a holder that meets such a folder lets go of its flocks first and starts
// again with it), so that no order of waits can close a circle.
std::mutex& in_process_lock() {
    static std::mutex lock;
    return lock;
}

bool gives_no_flock(int error) {
    return error == ENOLCK || error == EBADF || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP ||
           error == ENOSYS;
}

int flock_retrying(int fd, int operation) {
    int result = 0;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

struct Opened {
    OwnedFd fd;
    dev_t dev;
    ino_t ino;
    const fs::path* path;
};

std::expected<Opened, std::error_code> open_folder(const fs::path& folder) {
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(folder_error());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(folder_error());
    return Opened{std::move(fd), st.st_dev, st.st_ino, &folder};
}

// Whether `path` still leads to the folder held open: no_such_file_or_directory when nothing
// (or no folder) is there any more, false when another folder is.
std::expected<bool, std::error_code> still_there(const Opened& opened) {
    struct stat st{};
    if (::stat(opened.path->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return std::unexpected(folder_error());
    }
    return S_ISDIR(st.st_mode) && st.st_dev == opened.dev && st.st_ino == opened.ino;
}

// A folder removed or replaced between its open and its lock is opened again; this many times
// in a row means something keeps replacing it.
constexpr int reopen_limit = 64;

}  // namespace

void FolderLock::release() {
    // Closing the only open description of each folder lets go of its flock.
    folders_.clear();
    if (in_process_.owns_lock()) in_process_.unlock();
}

std::expected<FolderLock, std::error_code> lock_folders(std::span<const fs::path> folders) {
    bool in_process = false;
    for (int attempt = 0;; ++attempt) {
        std::vector<Opened> opened;
        for (const fs::path& folder : folders) {
            auto one = open_folder(folder);
            if (!one) return std::unexpected(one.error());
            opened.push_back(std::move(*one));
        }
        std::sort(opened.begin(), opened.end(), [](const Opened& a, const Opened& b) {
            return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino);
        });
        // A folder named twice is locked once: a second open of it would wait for the first.
        opened.erase(std::unique(opened.begin(), opened.end(),
                                 [](const Opened& a, const Opened& b) { return a.dev == b.dev && a.ino == b.ino; }),
                     opened.end());
        FolderLock lock;
        if (in_process) lock.in_process_ = std::unique_lock(in_process_lock());
        bool unsupported = false;
        for (const Opened& one : opened) {
            const int error = flock_retrying(one.fd.get(), LOCK_EX);
            if (error == 0) continue;
            if (!gives_no_flock(error)) return std::unexpected(std::error_code(error, std::system_category()));
            if (!in_process) {
                unsupported = true;
                break;
            }
        }
        if (unsupported) {
            // The flocks taken so far go with their descriptors; the in-process lock comes first.
            in_process = true;
            continue;
        }
        bool moved = false;
        for (const Opened& one : opened) {
            auto there = still_there(one);
            if (!there) return std::unexpected(there.error());
            moved = moved || !*there;
        }
        if (moved) {
            if (attempt + 1 >= reopen_limit) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
            continue;
        }
        for (Opened& one : opened) lock.folders_.push_back(std::move(one.fd));
        return lock;
    }
}

std::expected<FolderLock, std::error_code> lock_folder(const fs::path& folder) {
    return lock_folders(std::span<const fs::path>(&folder, 1));
}

std::expected<FolderLock, std::error_code> lock_folders(std::initializer_list<fs::path> folders) {
    return lock_folders(std::span<const fs::path>(folders.begin(), folders.size()));
}

std::expected<FolderLock, std::error_code> try_lock_folder(const fs::path& folder) {
    for (int attempt = 0;; ++attempt) {
        auto one = open_folder(folder);
        if (!one) return std::unexpected(one.error());
        const int error = flock_retrying(one->fd.get(), LOCK_EX | LOCK_NB);
        if (error == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (error != 0 && !gives_no_flock(error)) return std::unexpected(std::error_code(error, std::system_category()));
        auto there = still_there(*one);
        if (!there) return std::unexpected(there.error());
        if (!*there) {
            if (attempt + 1 >= reopen_limit) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
            continue;
        }
        FolderLock lock;
        lock.folders_.push_back(std::move(one->fd));
        return lock;
    }
}

}  // namespace kv::base
