#include "base/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.hpp"

namespace kv::base {

namespace {

class Utf8Category : public std::error_category {
public:
    const char* name() const noexcept override { return "utf8"; }
    std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

}  // namespace

std::error_code invalid_utf8_error() {
    static const Utf8Category category;
    return {1, category};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_file_bytes(path);
    if (text && !is_valid_utf8(*text)) return std::unexpected(invalid_utf8_error());
    return text;
}

std::error_code read_utf8_file_into(const char* path, std::string& out) {
    return read_utf8_file_into(AT_FDCWD, path, out);
}

std::error_code read_utf8_file_into(int folder, const char* name, std::string& out) {
    out.clear();
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    for (;;) {
        if (out.capacity() - out.size() < 4096) out.reserve(std::max<std::size_t>(out.capacity() * 2, 16384));
        const std::size_t used = out.size();
        const std::size_t room = out.capacity() - used;
        ssize_t n = 0;
        // Reads straight into the string's spare room, without clearing it first.
        out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            n = ::read(fd, data + used, room);
            return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code error(errno, std::system_category());
            ::close(fd);
            return error;
        }
        if (n == 0) break;
    }
    ::close(fd);
    if (!is_valid_utf8(out)) return invalid_utf8_error();
    return {};
}

}  // namespace kv::base
