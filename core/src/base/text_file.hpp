#pragma once
// Reading a whole file: as bytes, or as UTF-8 text. Only regular files are read: a FIFO, a
// device or a socket (also behind a link) is refused before it is opened, so that a reader never
// waits on a pipe or reads a device without end; and every read is bounded by a size limit.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kv::base {

// The size limit of the readers that name none: as large a document as the program takes in
// through a download, so that a file can be imported when the same text could be fetched.
inline constexpr std::size_t default_file_size_limit = std::size_t{512} << 20;

// The error of a file whose bytes are not valid UTF-8 ("stream did not contain valid UTF-8").
std::error_code invalid_utf8_error();
// The error of an entry that is neither a regular file nor a folder ("not a regular file"); a
// folder gives EISDIR.
std::error_code not_regular_file_error();
// The error of a file larger than `limit` bytes ("file is larger than 64 MiB"; limits below
// 2 GiB).
std::error_code file_too_large_error(std::size_t limit);

// What the caller already knows of the file it reads.
enum class FileKnown {
    // Nothing: the file is looked at (following links) before it is opened.
    nothing,
    // The folder's listing shows a regular file by that name, not a link: it is opened without
    // following links.
    regular_entry,
    // A look through the link showed a regular file: it is opened following links.
    linked_regular,
};

// The whole contents of a regular file (links followed), or the system's error (a folder gives
// EISDIR), not_regular_file_error() or file_too_large_error(limit).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            std::size_t limit = default_file_size_limit);

// The same; bytes that are not valid UTF-8 give invalid_utf8_error().
std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path,
                                                           std::size_t limit = default_file_size_limit);
// read_utf8_file into `out`, whose memory is reused: for one reader going through many files.
// `path` is the path's native text (NUL-terminated).
std::error_code read_utf8_file_into(const char* path, std::string& out, std::size_t limit);
// The same for the file `name` in the open folder `folder` (AT_FDCWD: the working folder), which
// spares the system a lookup of every folder on the way for each of many files in one folder.
std::error_code read_utf8_file_into(int folder, const char* name, std::string& out, std::size_t limit,
                                    FileKnown known = FileKnown::nothing);

}  // namespace kv::base
