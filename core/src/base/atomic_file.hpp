#pragma once
// File writes that never leave a half-written target, and renames that never replace a file.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kv::base {

// Writes `contents` to a new temporary file in the target's folder (named ".<name>.tmp-XXXXXX",
// so it never looks like a YAML file), flushes it to disk and renames it over `target`. Either
// the target holds the whole new contents afterwards, or it is unchanged and no temporary file
// is left. A symbolic link at `target` is replaced by the file, its destination is not touched.
// Returns the first system error, or an empty error code.
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view contents);

// Renames `from` to `to` unless `to` exists (std::errc::file_exists then). The check and the
// rename are one step of the file system; where it cannot do that, the file is linked to the
// new name (which fails the same way for an existing name) and the old name removed.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The link-and-unlink form of rename_no_replace, used where the file system refuses the
// one-step rename. Exposed for tests.
std::error_code rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kv::base
