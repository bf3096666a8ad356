#include "base/staged_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/folder_listing.hpp"
#include "base/paths.hpp"

namespace kv::base {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t staged_random_letters = 6;

std::error_code staged_error() { return {errno, std::system_category()}; }

bool same_staged_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock of a staged entry that may be another process's: blocking for its creator,
// which waits out a sweep that holds it; at once or not at all for a sweep.
bool lock_staged(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Fills the trailing X's of `pattern` with random letters and digits and makes that folder as
// mkdir makes one (the umask applies), trying other letters while the name is taken.
std::error_code make_folder(std::string& pattern) {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t at = pattern.size() - staged_random_letters;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[staged_random_letters];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return staged_error();
        for (std::size_t i = 0; i < staged_random_letters; ++i) pattern[at + i] = letters[random[i] % letters.size()];
        if (::mkdir(pattern.c_str(), 0777) == 0) return {};
        if (errno != EEXIST) return staged_error();
    }
    return std::make_error_code(std::errc::file_exists);
}

}  // namespace

bool is_staged_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + staged_random_letters || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

std::expected<StagedEntry, std::error_code> create_staged(const fs::path& folder, std::string_view prefix,
                                                          StagedKind kind) {
    if (has_nul(folder) || has_nul(prefix) || prefix.find('/') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = (folder / (std::string(prefix) + "XXXXXX")).native();
        OwnedFd fd;
        if (kind == StagedKind::file) {
            fd = OwnedFd(::mkostemp(path.data(), O_CLOEXEC));
            if (!fd.is_open()) return std::unexpected(staged_error());
        } else {
            // Not mkdtemp: its folder has mode 0700 whatever the umask, and the folder keeps its
            // mode when it is renamed into place.
            if (auto error = make_folder(path)) return std::unexpected(error);
            fd = OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.is_open()) {
                if (errno == ENOENT) continue;  // swept at once
                const std::error_code error = staged_error();
                ::rmdir(path.c_str());
                return std::unexpected(error);
            }
        }
        // Without locks on this file system no sweep can lock the entry either, so none removes it.
        if (!lock_staged(fd.get(), true)) return StagedEntry{fs::path(std::move(path)), std::move(fd)};
        // A sweep of another copy of the program may have taken the entry between its creation
        // and the lock: then it is gone (or its name is another entry's), and another is made.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(staged_error());
        if (held.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 || !same_staged_entry(held, named)) continue;
        return StagedEntry{fs::path(std::move(path)), std::move(fd)};
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void remove_unused_staged(const fs::path& folder, std::string_view prefix, StagedKind kind, std::chrono::seconds age) {
    if (has_nul(folder)) return;
    FolderListing listing(folder.c_str());
    if (!listing.is_open()) return;
    while (const dirent* entry = listing.next()) {
        if (!is_staged_name(entry->d_name, prefix)) continue;
        const fs::path path = folder / entry->d_name;
        // The kind is told before anything is opened: a link is never followed, and nothing that
        // is not a file or a folder (a FIFO, a device) is ever opened.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0) continue;
        const bool is_folder = kind == StagedKind::folder;
        if (is_folder ? !S_ISDIR(named.st_mode) : !S_ISREG(named.st_mode)) continue;
        const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
        if (!fd.is_open()) continue;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !same_staged_entry(held, named)) continue;
        if (age > std::chrono::seconds::zero()) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec - held.st_mtim.tv_sec <= age.count()) continue;
        }
        if (!lock_staged(fd.get(), false)) continue;
        // The name must still be the entry that was locked.
        if (::lstat(path.c_str(), &named) != 0 || !same_staged_entry(held, named)) continue;
        if (is_folder) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        } else {
            ::unlink(path.c_str());
        }
    }
}

}  // namespace kv::base
