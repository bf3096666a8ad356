#include "shell/line_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv::shell {

namespace {

// The most one read takes; the room holds a whole line of the limit and one read beyond it.
constexpr std::size_t read_size = std::size_t{1} << 20;
// The pages kept touched between lines; those a longer line touched go back to the system.
constexpr std::size_t kept_bytes = std::size_t{1} << 20;

std::size_t page_round_up(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

// The room is a mapping of its own rather than heap memory: its pages are taken only as a line
// fills them, and given back as soon as the line has been handed on, whatever the C heap (or a
// sanitizer's allocator) would keep of a freed buffer.
LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
    size_ = page_round_up(limit_ + read_size);
    void* room = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
        failed_ = true;
        size_ = 0;
        return;
    }
    room_ = static_cast<char*>(room);
}

LineReader::~LineReader() {
    if (room_ != nullptr) ::munmap(room_, size_);
}

LineReader::Got LineReader::next(std::string_view& line) {
    for (;;) {
        if (scanned_ < end_) {
            const void* found = std::memchr(room_ + scanned_, '\n', end_ - scanned_);
            if (found != nullptr) {
                const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - room_);
                const std::size_t length = at - begin_;
                line = std::string_view(room_ + begin_, length);
                begin_ = scanned_ = at + 1;
                return length > limit_ ? Got::too_long : Got::line;
            }
            scanned_ = end_;
        }
        // No line break yet: a line already past the limit is refused here, unread to its end.
        if (end_ - begin_ > limit_) return skip_line();
        if (ended_ || failed_) {
            if (begin_ == end_) return failed_ ? Got::failed : Got::end;
            const std::size_t length = end_ - begin_;
            line = std::string_view(room_ + begin_, length);
            begin_ = scanned_ = end_;
            return length > limit_ ? Got::too_long : Got::line;
        }
        compact();
        fill();
    }
}

void LineReader::compact() {
    if (begin_ > 0) {
        std::memmove(room_, room_ + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
    }
    const std::size_t keep = page_round_up(std::max(end_, kept_bytes));
    if (touched_ > keep) {
        ::madvise(room_ + keep, page_round_up(touched_) - keep, MADV_DONTNEED);
        touched_ = keep;
    }
}

bool LineReader::fill() {
    for (;;) {
        const ssize_t n = ::read(fd_, room_ + end_, std::min(read_size, size_ - end_));
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            touched_ = std::max(touched_, end_);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) ended_ = true;
        else failed_ = true;
        return false;
    }
}

LineReader::Got LineReader::skip_line() {
    begin_ = end_ = scanned_ = 0;
    compact();
    while (fill()) {
        const void* found = std::memchr(room_, '\n', end_);
        if (found != nullptr) {
            const auto after = static_cast<std::size_t>(static_cast<const char*>(found) - room_) + 1;
            begin_ = scanned_ = after;
            return Got::too_long;
        }
        end_ = 0;
    }
    end_ = 0;
    return Got::too_long;
}

}  // namespace kv::shell
