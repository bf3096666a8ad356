#pragma once
// Reads the bridge's request lines from a descriptor in bounded memory. A line may be as long as
// the reader's limit; a longer one is refused as soon as it passes the limit, and the rest of it
// is read past to its line break without being kept.

#include <cstddef>
#include <string_view>

namespace kv::shell {

// The longest request line the bridge reads, line break not counted: 64 MiB, the size of the
// largest message the window takes from the page (window_shell.cpp), so that whatever the page
// can send through the window the bridge takes too. The largest arguments the page sends are a
// request's body (request_save, request_send; a request file holds at most 64 MiB for the loader)
// and a pasted collection text (import_source); real ones are kilobytes to a few megabytes.
inline constexpr std::size_t max_bridge_line_bytes = std::size_t{64} << 20;

class LineReader {
public:
    enum class Got {
        line,      // `line` holds the next line, without its line break
        too_long,  // a line passed the limit; the reader has gone on to the next line
        end,       // the input ended
        failed,    // reading failed
    };

    explicit LineReader(int fd, std::size_t limit = max_bridge_line_bytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, valid until the next call. A last line without a line break is a line.
    Got next(std::string_view& line);

private:
    // Moves the unread bytes to the front and gives back the pages that a long line touched.
    void compact();
    // Reads more input after the unread bytes; false at the end of input or on failure.
    bool fill();
    // Reads past the rest of a refused line, up to and after its line break.
    Got skip_line();

    int fd_;
    std::size_t limit_;
    char* room_ = nullptr;     // a mapping of limit + one read's size, touched only as far as used
    std::size_t size_ = 0;
    std::size_t begin_ = 0;    // the unread bytes are [begin_, end_)
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // [begin_, scanned_) holds no line break
    std::size_t touched_ = 0;  // the highest offset written since the pages were last given back
    bool failed_ = false;
    bool ended_ = false;
};

}  // namespace kv::shell
