#pragma once
// Reading a whole file: as bytes, or as UTF-8 text.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kv::base {

// The error of a file whose bytes are not valid UTF-8 ("stream did not contain valid UTF-8").
std::error_code invalid_utf8_error();

// The whole contents of a file (links followed), or the system's error (a folder gives
// EISDIR).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// The whole contents of a file (links followed), or the system's error; bytes that are not
// valid UTF-8 give invalid_utf8_error().
std::expected<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path);
// read_utf8_file into `out`, whose memory is reused: for one reader going through many files.
// `path` is the path's native text (NUL-terminated).
std::error_code read_utf8_file_into(const char* path, std::string& out);
// The same for the file `name` in the open folder `folder` (AT_FDCWD: the working folder), which
// spares the system a lookup of every folder on the way for each of many files in one folder.
std::error_code read_utf8_file_into(int folder, const char* name, std::string& out);

}  // namespace kv::base
