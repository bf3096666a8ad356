#include "base/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "base/owned_fd.hpp"
#include "base/utf8.hpp"

namespace kv::base {

namespace {

class Utf8Category : public std::error_category {
public:
    const char* name() const noexcept override { return "utf8"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

class FileKindCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
};

// The error's value is the limit in bytes.
class FileSizeCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file size"; }
    std::string message(int limit) const override {
        constexpr int mib = 1 << 20;
        if (limit % mib == 0) return fmt::format("file is larger than {} MiB", limit / mib);
        return fmt::format("file is larger than {} bytes", limit);
    }
};

std::error_code text_file_error() { return {errno, std::system_category()}; }

// Whether `st` is a regular file; otherwise the error that tells what it is.
std::error_code kind_error(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::system_category()};
    return not_regular_file_error();
}

// Opens `name` in `folder` for reading when it is a regular file of at most `limit` bytes; its
// size goes to `size`. A file not known to be regular is looked at first, so that a FIFO or a
// device is never opened; the open itself never waits (O_NONBLOCK) and takes no terminal, and
// what was opened is looked at again, in case the entry was replaced in between.
int open_regular(int folder, const char* name, FileKnown known, std::size_t limit, std::error_code& error,
                 std::size_t& size) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    struct stat st {};
    if (known == FileKnown::nothing) {
        if (::fstatat(folder, name, &st, 0) != 0) {
            error = text_file_error();
            return -1;
        }
        if ((error = kind_error(st))) return -1;
    } else if (known == FileKnown::regular_entry) {
        flags |= O_NOFOLLOW;
    }
    const int fd = ::openat(folder, name, flags);
    if (fd < 0) {
        error = text_file_error();
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        error = text_file_error();
    } else if (!(error = kind_error(st)) && static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = file_too_large_error(limit);
    }
    if (error) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::size_t>(st.st_size);
    return fd;
}

}  // namespace

std::error_code invalid_utf8_error() {
    static const Utf8Category category;
    return {1, category};
}

std::error_code not_regular_file_error() {
    static const FileKindCategory category;
    return {1, category};
}

std::error_code file_too_large_error(std::size_t limit) {
    static const FileSizeCategory category;
    return {static_cast<int>(std::clamp<std::size_t>(limit, 1, INT_MAX)), category};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::error_code error;
    std::size_t size = 0;
    const OwnedFd fd(open_regular(AT_FDCWD, path.c_str(), FileKnown::nothing, limit, error, size));
    if (fd.get() < 0) return std::unexpected(error);
    std::string text;
    // The size it had when opened; a file that grows is read on, up to one byte past the limit.
    text.reserve(size + 1);
    char buffer[65536];
    for (;;) {
        const std::size_t room = std::min(sizeof buffer, limit + 1 - text.size());
        const ssize_t n = ::read(fd.get(), buffer, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(text_file_error());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::unexpected(file_too_large_error(limit));
    }
    return text;
}

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path, std::size_t limit) {
    auto text = read_file_bytes(path, limit);
    if (text && !is_valid_utf8(*text)) return std::unexpected(invalid_utf8_error());
    return text;
}

std::error_code read_utf8_file_into(const char* path, std::string& out, std::size_t limit) {
    return read_utf8_file_into(AT_FDCWD, path, out, limit);
}

std::error_code read_utf8_file_into(int folder, const char* name, std::string& out, std::size_t limit,
                                    FileKnown known) {
    out.clear();
    std::error_code error;
    std::size_t size = 0;
    const OwnedFd fd(open_regular(folder, name, known, limit, error, size));
    if (fd.get() < 0) return error;
    for (;;) {
        if (out.capacity() - out.size() < 4096) {
            out.reserve(std::min(std::max<std::size_t>({out.capacity() * 2, 16384, size + 1}), limit + 1));
        }
        const std::size_t used = out.size();
        const std::size_t room = std::min(out.capacity() - used, limit + 1 - used);
        ssize_t n = 0;
        // Reads straight into the string's spare room, without clearing it first.
        out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            n = ::read(fd.get(), data + used, room);
            return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            return text_file_error();
        }
        if (n == 0) break;
        if (out.size() > limit) return file_too_large_error(limit);
    }
    if (!is_valid_utf8(out)) return invalid_utf8_error();
    return {};
}

}  // namespace kv::base
