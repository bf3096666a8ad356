#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kv::base {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Longest file name most Linux file systems accept.
constexpr std::size_t name_max = 255;

// The permission bits a new file gets from the process's umask (read without changing it).
mode_t new_file_mode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                const mode_t mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
                return 0666 & ~mask;
            } catch (...) {
                break;
            }
        }
    }
    return 0644;
}

// Writes all of `contents` to `fd`.
bool write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// The end of a temporary file's name; mkstemp replaces the X's.
constexpr std::string_view temporary_suffix = ".tmp-XXXXXX";
constexpr std::size_t temporary_random = 6;

bool is_temporary_file_name(std::string_view name) {
    if (name.size() < 2 + temporary_suffix.size() || name.size() > name_max || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - temporary_suffix.size());
    if (!suffix.starts_with(temporary_suffix.substr(0, temporary_suffix.size() - temporary_random))) return false;
    for (const char c : suffix.substr(suffix.size() - temporary_random)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

bool remove_if_stale_temporary(const fs::path& path, std::chrono::seconds age) {
    if (!is_temporary_file_name(path.filename().native())) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The name alone proves nothing: a user's file may have it. Only a file that carries the
    // mark of write_through_temporary is the program's (lgetxattr never follows a link).
    if (::lgetxattr(path.c_str(), temporary_mark.data(), nullptr, 0) < 0) return true;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec > age.count()) ::unlink(path.c_str());  // unlink never follows a link
    return true;
}

void remove_stale_temporaries(const fs::path& folder, std::chrono::seconds age) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        remove_if_stale_temporary(it->path(), age);
    }
}

namespace {

// The temporary file, filled (and flushed when `flush`), then renamed to `target`: over it when
// `replace`, else only when no file of that name exists.
std::error_code write_through_temporary(const fs::path& target, std::string_view contents, bool replace,
                                        bool flush = true) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string stem = target.filename().native();
    const std::string suffix(temporary_suffix);
    if (1 + stem.size() + suffix.size() > name_max) stem.resize(name_max - 1 - suffix.size());
    std::string temp = (folder / ("." + stem + suffix)).native();

    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return last_error();
    // Marked as the program's from its first moment, so that only a leftover of a write cut short
    // is ever swept (remove_if_stale_temporary), never a user's file of the same name. A file
    // system without extended attributes takes no mark: its leftovers then stay, hidden.
    const bool marked = ::fsetxattr(fd, temporary_mark.data(), "1", 1, XATTR_CREATE) == 0;

    // Keep the permissions of the file being replaced; a new file gets the usual ones.
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? (existing.st_mode & 07777)
                            : new_file_mode();

    std::error_code error;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, contents) || (flush && ::fsync(fd) != 0)) error = last_error();
    // The file about to become the target is no leftover: the mark goes before the rename. One
    // that stays would do no harm, as no sweep looks at a name other than a temporary's.
    if (marked) ::fremovexattr(fd, temporary_mark.data());
    if (::close(fd) != 0 && !error) error = last_error();
    if (!error) {
        if (replace) {
            if (::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
        } else {
            error = rename_no_replace(temp, target);
        }
    }
    if (error) {
        ::unlink(temp.c_str());
        return error;
    }
    if (!flush) return {};
    // Make the new name itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::error_code write_unflushed_new_file(const fs::path& target, std::string_view contents) {
    // The system applies the umask to the mode of a new file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return last_error();
    std::error_code error;
    if (!write_all(fd, contents)) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

std::error_code flush_file_system(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code error;
    if (::syncfs(fd) != 0) error = last_error();
    ::close(fd);
    return error;
}

std::error_code write_file_atomically(const fs::path& target, std::string_view contents) {
    return write_through_temporary(target, contents, true);
}

std::error_code write_file_atomically_unflushed(const fs::path& target, std::string_view contents) {
    return write_through_temporary(target, contents, true, false);
}

std::error_code write_new_file_atomically(const fs::path& target, std::string_view contents) {
    return write_through_temporary(target, contents, false);
}

namespace {

// A temporary's name for `target` with six random letters and digits in place of the X's.
std::string random_temporary_path(const fs::path& folder, const std::string& stem) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name = "." + stem + std::string(temporary_suffix.substr(0, temporary_suffix.size() - temporary_random));
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (std::size_t i = 0; i < temporary_random; ++i) name += alphabet[pick(random)];
    return (folder / name).native();
}

// Tries so many names before giving up, as mkstemp does in spirit: with 62^6 names a clash is rare.
constexpr int temporary_name_attempts = 100;

}  // namespace

std::expected<fs::path, std::error_code> write_marked_temporary(const fs::path& target, std::string_view contents) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string stem = target.filename().native();
    if (1 + stem.size() + temporary_suffix.size() > name_max) stem.resize(name_max - 1 - temporary_suffix.size());

    // Unnamed first: marked and filled before any name leads to it. The system applies the umask
    // to the mode, so the file has the permissions of a new file without a look at the umask.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    const bool unnamed = fd >= 0;
    std::string temp;
    bool named = false;  // whether `temp` names the file
    if (!unnamed) {
        // EISDIR and EOPNOTSUPP: the kernel or the file system cannot make an unnamed file.
        if (errno != EISDIR && errno != EOPNOTSUPP) return std::unexpected(last_error());
        for (int attempt = 0; fd < 0 && attempt < temporary_name_attempts; ++attempt) {
            temp = random_temporary_path(folder, stem);
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
        }
        if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
        named = true;
    }
    // A file system without extended attributes takes no mark, as for write_file_atomically.
    (void)::fsetxattr(fd, temporary_mark.data(), "1", 1, XATTR_CREATE);
    std::error_code error;
    if (!write_all(fd, contents)) error = last_error();
    if (!error && unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        error = std::make_error_code(std::errc::file_exists);
        for (int attempt = 0; error == std::errc::file_exists && attempt < temporary_name_attempts; ++attempt) {
            temp = random_temporary_path(folder, stem);
            named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
            error = named ? std::error_code() : last_error();
        }
    }
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) {
        if (named) ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    return fs::path(std::move(temp));
}

std::error_code publish_temporary(const fs::path& temporary, const fs::path& target) {
    if (const std::error_code error = rename_no_replace(temporary, target)) return error;
    // lremovexattr never follows a link; a file without the mark (or a system without marks) is
    // left as it is.
    (void)::lremovexattr(target.c_str(), temporary_mark.data());
    return {};
}

std::error_code rename_by_link(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(to.c_str());
        return error;
    }
    return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // EINVAL and ENOSYS: the file system or the kernel does not offer the flag.
    if (err == EINVAL || err == ENOSYS) return rename_by_link(from, to);
    return {err, std::system_category()};
}

}  // namespace kv::base
