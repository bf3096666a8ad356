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

#include "base/owned_fd.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kv::base {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Longest file name most Linux file systems accept.
constexpr std::size_t name_max = 255;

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

// A random name for a temporary: "." + the target's name + ".tmp-" + six letters or digits. The
// letters come from a generator of the thread's own, seeded once, so that a name costs no system
// call; a name that is taken is never replaced (the link or the creation fails and another is
// tried).
std::string temporary_name(const std::string& stem) {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), static_cast<unsigned>(::gettid())};
        return std::mt19937_64(seed);
    }();
    std::string name = "." + stem + std::string(temporary_suffix);
    for (std::size_t i = name.size() - temporary_random; i < name.size(); ++i) {
        name[i] = letters[random() % letters.size()];
    }
    return name;
}

constexpr int temporary_name_attempts = 100;

// The folder and the name of a write's target, and the stem of its temporaries' names.
struct WriteTarget {
    std::string folder;
    std::string name;
    std::string stem;

    explicit WriteTarget(const fs::path& target)
        : folder(target.has_parent_path() ? target.parent_path().native() : std::string(".")),
          name(target.filename().native()),
          stem(name) {
        if (1 + stem.size() + temporary_suffix.size() > name_max) stem.resize(name_max - 1 - temporary_suffix.size());
    }
    std::string in_folder(const std::string& entry) const { return folder + "/" + entry; }
};

// The mode of a new file is the one the system gives (the umask or the folder's default ACL
// applies); a file that replaces another keeps that one's permissions. It is asked for when the
// file is created and set again after: the umask, or a default ACL of the folder that no look at
// the umask shows, may take some of its bits away at the creation.
struct WriteMode {
    mode_t create = 0666;
    bool set_after = false;
};

WriteMode write_mode(const fs::path& target, bool replace, bool& target_seen) {
    struct stat existing {};
    target_seen = false;
    if (!replace || ::stat(target.c_str(), &existing) != 0) return {};
    target_seen = true;
    if (!S_ISREG(existing.st_mode)) return {};
    return {existing.st_mode & 07777, true};
}

bool marks_unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Gives the unnamed file `fd` the name `to` (in the folder `dir`, or a path when `dir` is
// AT_FDCWD). EEXIST when the name is taken. ENOTSUP when the system offers no way to name it.
int link_unnamed(int fd, int dir, const std::string& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int error = errno;
    if (error == EEXIST) return error;
    // Without /proc, the descriptor itself (which needs a privilege on many systems).
    if (::linkat(fd, "", dir, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
    error = errno;
    if (error == EEXIST) return error;
    return error == ENOENT || error == EPERM || error == EACCES || error == EINVAL ? ENOTSUP : error;
}

// Whether the error of an O_TMPFILE open says that this system makes no unnamed files here.
// EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL; }

// Links the unnamed file `fd` under a free temporary name for `at`'s target (in the folder `dir`,
// or by path when `dir` is AT_FDCWD), which it gives in `temp`. 0, or the error (ENOTSUP when
// the system cannot name the file).
int link_temporary(int fd, int dir, const WriteTarget& at, std::string& temp) {
    int error = EEXIST;
    for (int attempt = 0; attempt < temporary_name_attempts && error == EEXIST; ++attempt) {
        temp = temporary_name(at.stem);
        if (dir == AT_FDCWD) temp = at.in_folder(temp);
        error = link_unnamed(fd, dir, temp);
    }
    return error;
}

// Creates a new file under a free temporary name for `at`'s target, with `mode` (the umask
// applies), for where the system makes no unnamed files. Gives its path in `temp`, and its
// descriptor (the caller's to close), or -1 and the error.
int create_named_temporary(const WriteTarget& at, mode_t mode, std::string& temp, std::error_code& error) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        temp = at.in_folder(temporary_name(at.stem));
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            error = last_error();
            return -1;
        }
    }
    error = std::make_error_code(std::errc::file_exists);
    return -1;
}

// Puts the mark on the new file `fd`: true when it took it, false on a file system without
// extended attributes; another failure is given in `error`.
bool mark_temporary(int fd, std::error_code& error) {
    if (::fsetxattr(fd, temporary_mark.data(), "1", 1, XATTR_CREATE) == 0) return true;
    if (!marks_unsupported(errno)) error = last_error();
    return false;
}

// The write when the file system makes unnamed files: the new contents go into an unnamed file
// in the target's folder, which takes the mark (temporary_mark) before it has any name, and gets
// one only once it is whole: the target's own when there is no target (a link, which never
// replaces anything), else a temporary name, renamed over the target. The mark goes only after
// that, through the descriptor: a temporary name never stands on a file without the mark, so a
// kill at any moment leaves either nothing or a marked leftover that the sweeps remove (a mark
// left on the target does no harm: the sweeps look at temporary names only). Gives ENOTSUP
// in `fallback` when this file system makes no unnamed files (or cannot name them), before
// anything is made.
std::error_code write_unnamed(const fs::path& target, const WriteTarget& at, std::string_view contents, bool replace,
                              bool flush, bool& fallback) {
    fallback = false;
    // A flushed write flushes the folder too, so it works in the folder through its descriptor.
    OwnedFd folder;
    if (flush) {
        folder = OwnedFd(::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.is_open()) return last_error();
    }
    const int dir = flush ? folder.get() : AT_FDCWD;
    auto named = [&](const std::string& entry) { return flush ? entry : at.in_folder(entry); };

    bool target_seen = false;
    const WriteMode mode = write_mode(target, replace, target_seen);
    const OwnedFd fd(flush ? ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode.create)
                           : ::open(at.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode.create));
    if (!fd.is_open()) {
        const int error = errno;
        if (no_unnamed_files(error)) {
            fallback = true;
            return std::make_error_code(std::errc::not_supported);
        }
        return {error, std::system_category()};
    }
    // A file system without extended attributes takes no mark: a leftover of a write cut short
    // between the link and the rename then stays, hidden, as the user's.
    std::error_code mark_error;
    const bool marked = mark_temporary(fd.get(), mark_error);
    if (mark_error) return mark_error;
    if ((mode.set_after && ::fchmod(fd.get(), mode.create) != 0) || !write_all(fd.get(), contents) ||
        (flush && ::fsync(fd.get()) != 0)) {
        return last_error();  // the unnamed file goes with its descriptor
    }

    int error = 0;
    bool done = false;
    // No target: the file takes its name at once, or not at all when one appeared meanwhile.
    if (!replace || !target_seen) {
        error = link_unnamed(fd.get(), dir, named(at.name));
        if (error == ENOTSUP) {
            fallback = true;
            return std::make_error_code(std::errc::not_supported);
        }
        done = error == 0;
        if (error != 0 && (error != EEXIST || !replace)) return {error, std::system_category()};
    }
    if (!done) {
        if (error == EEXIST) {
            // What appeared at the target is replaced, keeping its permissions.
            struct stat now {};
            if (::stat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode) && ::fchmod(fd.get(), now.st_mode & 07777) != 0) {
                return last_error();
            }
        }
        std::string temp;
        error = link_temporary(fd.get(), dir, at, temp);
        if (error == ENOTSUP) {
            fallback = true;
            return std::make_error_code(std::errc::not_supported);
        }
        if (error != 0) return {error, std::system_category()};
        if (::renameat(dir, temp.c_str(), dir, named(at.name).c_str()) != 0) {
            const std::error_code failed = last_error();
            ::unlinkat(dir, temp.c_str(), 0);
            return failed;
        }
    }
    // The file is the target now, and no leftover.
    if (marked) ::fremovexattr(fd.get(), temporary_mark.data());
    // Make the new name itself durable.
    if (flush) ::fsync(dir);
    return {};
}

// The write where the file system makes no unnamed files: a temporary file under its own name,
// marked just after its creation, filled and renamed to `target`. The mark goes after the
// rename; but a kill between the creation and the mark leaves a file without it, which stays
// as the user's.
std::error_code write_named(const fs::path& target, const WriteTarget& at, std::string_view contents, bool replace,
                            bool flush) {
    bool target_seen = false;
    const WriteMode mode = write_mode(target, replace, target_seen);
    std::string temp;
    std::error_code error;
    const int fd = create_named_temporary(at, mode.create, temp, error);
    if (fd < 0) return error;
    const bool marked = mark_temporary(fd, error);
    if (!error && ((mode.set_after && ::fchmod(fd, mode.create) != 0) || !write_all(fd, contents) ||
                   (flush && ::fsync(fd) != 0))) {
        error = last_error();
    }
    // Closed before the rename: a file system that reports a failed write only at the close
    // leaves the target as it was.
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
    // By the target's name: what stands there now is this file, or a file that replaced it
    // meanwhile, which carries no mark of ours.
    if (marked) ::lremovexattr(target.c_str(), temporary_mark.data());
    if (!flush) return {};
    const int dir = ::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The new contents written to a temporary file in the target's folder (flushed when `flush`),
// which then becomes `target`: over it when `replace`, else only when no file of that name
// exists.
std::error_code write_through_temporary(const fs::path& target, std::string_view contents, bool replace,
                                        bool flush = true) {
    const WriteTarget at(target);
    bool fallback = false;
    const std::error_code error = write_unnamed(target, at, contents, replace, flush, fallback);
    if (!fallback) return error;
    return write_named(target, at, contents, replace, flush);
}

}  // namespace

std::error_code write_through_named_temporary(const fs::path& target, std::string_view contents, bool replace,
                                              bool flush) {
    return write_named(target, WriteTarget(target), contents, replace, flush);
}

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

std::expected<fs::path, std::error_code> write_marked_temporary(const fs::path& target, std::string_view contents) {
    const WriteTarget at(target);
    // Unnamed first: marked and filled before any name leads to it. The system applies the umask
    // to the mode, so the file has the permissions of a new file without a look at the umask.
    int fd = ::open(at.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    bool unnamed = fd >= 0;
    if (!unnamed && !no_unnamed_files(errno)) return std::unexpected(last_error());
    std::string temp;
    std::error_code error;
    bool named = false;  // whether `temp` names the file
    for (;;) {
        if (!unnamed) {
            // Where the system makes no unnamed files (or cannot name them): made under its name
            // and marked at once.
            fd = create_named_temporary(at, 0666, temp, error);
            if (fd < 0) return std::unexpected(error);
            named = true;
        }
        // A file system without extended attributes takes no mark, as for write_file_atomically.
        (void)mark_temporary(fd, error);
        if (!error && !write_all(fd, contents)) error = last_error();
        if (!error && unnamed) {
            const int linked = link_temporary(fd, AT_FDCWD, at, temp);
            if (linked == ENOTSUP) {
                ::close(fd);
                unnamed = false;
                continue;
            }
            named = linked == 0;
            if (linked != 0) error = {linked, std::system_category()};
        }
        break;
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
