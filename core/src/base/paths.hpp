#pragma once
// Path rules that every area shares: the NUL-byte check and the split into components.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base {

// True when the text holds a NUL byte: the system calls would stop there and name another file.
bool has_nul(std::string_view text);
bool has_nul(const std::filesystem::path& path);
inline bool has_nul(const std::string& text) { return has_nul(std::string_view(text)); }

// The components of a path as the file system sees them ("/" first for an absolute path), with
// the empty ones from a trailing separator left out. Repeated separators give no component.
std::vector<std::string> path_components(const std::filesystem::path& path);

}  // namespace kv::base
