/*
 * The checks scan the whole length, and the split relies on the standard library's own path
 * iteration.
 */
#include "base/paths.hpp"

namespace kv::base {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool has_nul(const std::filesystem::path& path) { return has_nul(std::string_view(path.native())); }

std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : path) {
        // "/a/b/" iterates as "/", "a", "b", "".
        if (!part.empty()) parts.push_back(part.native());
    }
    return parts;
}

}  // namespace kv::base
