#include "base/staged_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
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

// Fills the last six letters of `pattern` with random letters and digits.
std::error_code fill_random_letters(std::string& pattern) {
    static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[staged_random_letters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return staged_error();
    const std::size_t at = pattern.size() - staged_random_letters;
    for (std::size_t i = 0; i < staged_random_letters; ++i) pattern[at + i] = letters[random[i] % letters.size()];
    return {};
}

// Fills the trailing X's of `pattern` with random letters and digits and makes that folder as
// mkdir makes one (the umask applies), trying other letters while the name is taken.
std::error_code make_folder(std::string& pattern) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto error = fill_random_letters(pattern)) return error;
        if (::mkdir(pattern.c_str(), 0777) == 0) return {};
        if (errno != EEXIST) return staged_error();
    }
    return std::make_error_code(std::errc::file_exists);
}

// --- The marker of a staged folder -------------------------------------------------------------

constexpr std::string_view marker_title = "kelvanore staging folder";
// A marker is a few dozen bytes; anything larger is not one.
constexpr std::size_t max_marker_bytes = 512;

// The whole of a small file, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_small_file(int fd, std::size_t limit) {
    std::string text(limit + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t r = ::read(fd, text.data() + have, text.size() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        have += static_cast<std::size_t>(r);
    }
    if (have > limit) return std::nullopt;
    text.resize(have);
    return text;
}

std::optional<std::string> read_proc_file(const char* path) {
    const OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) return std::nullopt;
    return read_small_file(fd.get(), 4096);
}

// This boot's id, so that a pid of an earlier boot is never taken for a process of this one.
const std::string& boot_id() {
    static const std::string id = [] {
        std::string text = read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text.find_first_of(" \n") == std::string::npos ? text : std::string();
    }();
    return id;
}

// A process's start time (clock ticks since boot, /proc/<pid>/stat field 22), or nothing when
// it has ended (a zombie counts as ended: it changes nothing any more).
std::optional<unsigned long long> process_start(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto text = read_proc_file(path.c_str());
    if (!text) return std::nullopt;
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // rest: " S ppid ..." with the state as field 3 and the start time as field 22.
    int field = 2;
    unsigned long long start = 0;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        ++field;
        if (field == 3 && (value == "Z" || value == "X")) return std::nullopt;
        if (field == 22) {
            if (std::from_chars(value.data(), value.data() + value.size(), start).ec != std::errc()) return std::nullopt;
            return start;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::string marker_text() {
    const long pid = ::getpid();
    return std::string(marker_title) + "\nboot " + boot_id() + "\npid " + std::to_string(pid) + "\nstart " +
           std::to_string(process_start(pid).value_or(0)) + "\n";
}

enum class Marker { none, partial, live, dead };

// What the marker in the open folder `dir` says: none when there is no marker file, partial
// when there is one that is not (or not yet) a whole marker, else whether its process lives.
Marker read_marker(int dir) {
    const OwnedFd fd(::openat(dir, std::string(staged_marker_name).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return errno == ENOENT ? Marker::none : Marker::partial;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Marker::partial;
    const auto text = read_small_file(fd.get(), max_marker_bytes);
    if (!text) return Marker::partial;
    std::string_view lines(*text);
    auto next_line = [&lines]() -> std::optional<std::string_view> {
        const std::size_t end = lines.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end + 1);
        return line;
    };
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto line = next_line();
        if (!line || !line->starts_with(key) || line->size() <= key.size() || (*line)[key.size()] != ' ') {
            return std::nullopt;
        }
        return line->substr(key.size() + 1);
    };
    if (next_line() != marker_title) return Marker::partial;
    const auto boot = value_of("boot");
    const auto pid_text = value_of("pid");
    const auto start_text = value_of("start");
    if (!boot || !pid_text || !start_text || !lines.empty()) return Marker::partial;
    long pid = 0;
    unsigned long long start = 0;
    if (std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid).ec != std::errc() || pid <= 0 ||
        std::from_chars(start_text->data(), start_text->data() + start_text->size(), start).ec != std::errc()) {
        return Marker::partial;
    }
    // Without this boot's id nothing can be told, and nothing is taken for ended.
    if (boot_id().empty()) return Marker::live;
    if (*boot != boot_id()) return Marker::dead;
    const auto running = process_start(pid);
    return running && *running == start ? Marker::live : Marker::dead;
}

std::error_code write_marker(int dir) {
    const OwnedFd fd(::openat(dir, std::string(staged_marker_name).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.is_open()) return staged_error();
    const std::string text = marker_text();
    std::string_view left(text);
    while (!left.empty()) {
        const ssize_t w = ::write(fd.get(), left.data(), left.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? staged_error() : std::make_error_code(std::errc::io_error);
        left.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

// Whether the open folder `dir` holds nothing but, at most, the marker file.
bool holds_at_most_marker(int dir) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return false;
    }
    bool only_marker = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == staged_marker_name) continue;
        only_marker = false;
        break;
    }
    ::closedir(listing);
    return only_marker;
}

// Renames the marked folder `from` to a free "<prefix>XXXXXX" beside it, the pattern given in
// `pattern` (never replacing anything), and gives the new path in `pattern`.
std::error_code rename_to_random_name(const std::string& from, std::string& pattern) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto error = fill_random_letters(pattern)) return error;
        const std::error_code error = rename_no_replace(fs::path(from), fs::path(pattern));
        if (error != std::errc::file_exists && error != std::errc::directory_not_empty) return error;
    }
    return std::make_error_code(std::errc::file_exists);
}

// --- Removing a staged folder ------------------------------------------------------------------

std::error_code remove_folder_contents(int dir, std::string_view keep);

// Removes the entry `name` of the open folder `dir`, a folder with everything in it; a link is
// removed, never followed. `is_folder`: what the listing said, when it said it.
std::error_code remove_entry_at(int dir, const char* name, std::optional<bool> is_folder) {
    if (is_folder != true) {
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
        if (errno != EISDIR && errno != EPERM) return staged_error();
    }
    const OwnedFd inner(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!inner.is_open()) {
        if (errno == ENOENT) return {};
        if (errno != ENOTDIR && errno != ELOOP) return staged_error();
        // Not a folder after all (it changed since the listing): removed as a file.
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
        return staged_error();
    }
    const std::error_code inside = remove_folder_contents(inner.get(), {});
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return inside ? inside : staged_error();
    return inside;
}

// Removes everything in the open folder `dir` but the entry named `keep`. The names are read
// whole before any goes, and the listing closed before the folders below are entered, so a deep
// tree holds one descriptor per level. Goes on past a failure; gives the first.
std::error_code remove_folder_contents(int dir, std::string_view keep) {
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return staged_error();
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const std::error_code error = staged_error();
        ::close(copy);
        return error;
    }
    std::vector<std::pair<std::string, std::optional<bool>>> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == keep) continue;
        std::optional<bool> is_folder;
        if (entry->d_type != DT_UNKNOWN) is_folder = entry->d_type == DT_DIR;
        names.emplace_back(std::string(name), is_folder);
    }
    std::error_code first = errno != 0 ? staged_error() : std::error_code();
    ::closedir(listing);
    for (const auto& [name, is_folder] : names) {
        const std::error_code error = remove_entry_at(dir, name.c_str(), is_folder);
        if (error && !first) first = error;
    }
    return first;
}

// remove_staged_folder of the folder at `path`, open as `fd`.
std::error_code remove_staged_folder_at(const fs::path& path, int fd) {
    std::string current = path.native();
    if (!is_staged_name(path.filename().native(), removal_staged_prefix)) {
        std::string removal = (path.parent_path() / (std::string(removal_staged_prefix) + "XXXXXX")).native();
        // Where no removal name can be given, the folder goes under its own name, marker last.
        if (!rename_to_random_name(current, removal)) current = std::move(removal);
    }
    if (auto error = remove_folder_contents(fd, staged_marker_name)) return error;
    if (::unlinkat(fd, std::string(staged_marker_name).c_str(), 0) != 0 && errno != ENOENT) return staged_error();
    if (::rmdir(current.c_str()) != 0 && errno != ENOENT) return staged_error();
    return {};
}

}  // namespace

bool has_staged_folder_name(std::string_view name, std::string_view prefix) {
    return is_staged_name(name, prefix) || is_staged_name(name, fresh_staged_prefix) ||
           is_staged_name(name, removal_staged_prefix);
}

bool is_staged_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + staged_random_letters || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

namespace {

// A staged folder: made under the fresh name, marked, locked, and only then given its staged
// name, so that nothing ever sees that name on a folder without the marker.
std::expected<StagedEntry, std::error_code> create_staged_folder(const fs::path& folder, std::string_view prefix) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string fresh = (folder / (std::string(fresh_staged_prefix) + "XXXXXX")).native();
        // Not mkdtemp: its folder has mode 0700 whatever the umask, and the folder keeps its
        // mode when it is renamed into place.
        if (auto error = make_folder(fresh)) return std::unexpected(error);
        OwnedFd fd(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.is_open()) {
            if (errno == ENOENT) continue;  // swept at once, while still empty
            const std::error_code error = staged_error();
            ::rmdir(fresh.c_str());
            return std::unexpected(error);
        }
        if (const std::error_code error = write_marker(fd.get())) {
            if (error == std::errc::no_such_file_or_directory) continue;
            ::unlinkat(fd.get(), std::string(staged_marker_name).c_str(), 0);
            ::rmdir(fresh.c_str());
            return std::unexpected(error);
        }
        // Without locks on this file system the marker alone keeps the sweeps off the folder.
        lock_staged(fd.get(), true);
        std::string path = (folder / (std::string(prefix) + "XXXXXX")).native();
        if (const std::error_code error = rename_to_random_name(fresh, path)) {
            if (error == std::errc::no_such_file_or_directory) continue;
            std::error_code ignored;
            fs::remove_all(fresh, ignored);
            return std::unexpected(error);
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(staged_error());
        if (held.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 || !same_staged_entry(held, named)) continue;
        return StagedEntry{fs::path(std::move(path)), std::move(fd)};
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::expected<StagedEntry, std::error_code> create_staged(const fs::path& folder, std::string_view prefix,
                                                          StagedKind kind) {
    if (has_nul(folder) || has_nul(prefix) || prefix.find('/') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (kind == StagedKind::folder) return create_staged_folder(folder, prefix);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = (folder / (std::string(prefix) + "XXXXXX")).native();
        OwnedFd fd(::mkostemp(path.data(), O_CLOEXEC));
        if (!fd.is_open()) return std::unexpected(staged_error());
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

std::error_code remove_staged_folder(const StagedEntry& entry) {
    if (!entry.fd.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    return remove_staged_folder_at(entry.path, entry.fd.get());
}

std::error_code remove_staged_marker(const StagedEntry& entry) {
    if (::unlinkat(entry.fd.get(), std::string(staged_marker_name).c_str(), 0) != 0 && errno != ENOENT) {
        return staged_error();
    }
    return {};
}

bool is_marked_staged_folder(const fs::path& folder, std::string_view prefix) {
    const std::string name = folder.filename().native();
    if (!has_staged_folder_name(name, prefix) || has_nul(folder)) return false;
    const OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return false;
    const Marker marker = read_marker(fd.get());
    return marker == Marker::live || marker == Marker::dead;
}

void remove_unused_staged(const fs::path& folder, std::string_view prefix, StagedKind kind, std::chrono::seconds age) {
    if (has_nul(folder)) return;
    FolderListing listing(folder.c_str());
    if (!listing.is_open()) return;
    const bool is_folder = kind == StagedKind::folder;
    while (const dirent* entry = listing.next()) {
        const bool staged = is_staged_name(entry->d_name, prefix);
        const bool fresh = is_folder && !staged && is_staged_name(entry->d_name, fresh_staged_prefix);
        const bool removal = is_folder && !staged && !fresh && is_staged_name(entry->d_name, removal_staged_prefix);
        if (!staged && !fresh && !removal) continue;
        const fs::path path = folder / entry->d_name;
        // The kind is told before anything is opened: a link is never followed, and nothing that
        // is not a file or a folder (a FIFO, a device) is ever opened.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0) continue;
        if (is_folder ? !S_ISDIR(named.st_mode) : !S_ISREG(named.st_mode)) continue;
        const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_folder ? O_DIRECTORY : 0)));
        if (!fd.is_open()) continue;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !same_staged_entry(held, named)) continue;
        // A folder is the program's only when it holds the marker, and a leftover only when the
        // marker's process has ended. A fresh folder whose creation was cut short before its
        // marker was whole holds nothing else, and goes as an empty folder would; so does a
        // removal folder whose marker went before the folder itself. A removal folder with a
        // marker is on its way out whatever its age.
        const Marker marker = is_folder ? read_marker(fd.get()) : Marker::dead;
        const bool unmarked = (fresh || removal) && (marker == Marker::none || marker == Marker::partial);
        if (!unmarked && marker != Marker::dead) continue;
        if (unmarked && !holds_at_most_marker(fd.get())) continue;
        if (age > std::chrono::seconds::zero() && !unmarked && !removal) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec - held.st_mtim.tv_sec <= age.count()) continue;
        }
        if (!lock_staged(fd.get(), false)) continue;
        // The name must still be the entry that was locked.
        if (::lstat(path.c_str(), &named) != 0 || !same_staged_entry(held, named)) continue;
        if (unmarked) {
            ::unlinkat(fd.get(), std::string(staged_marker_name).c_str(), 0);
            ::rmdir(path.c_str());
        } else if (is_folder) {
            (void)remove_staged_folder_at(path, fd.get());
        } else {
            ::unlink(path.c_str());
        }
    }
}

}  // namespace kv::base
