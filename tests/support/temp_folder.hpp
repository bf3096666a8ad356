/*
 * Gives a test a scoped directory: the constructor creates it, the destructor deletes it with its
 * contents, and the members build paths and files below it. The free functions return file text
 * and folder listings as plain values to compare.
 */
#pragma once
// A fresh folder below the system's temporary folder, removed again at the end of a test.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kv::test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so the pattern must be a mutable string.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Links are resolved here, so paths built from this one compare equal to canonical ones.
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        // Removing entries needs write access to the folder, which a test may have dropped; the
        // error code keeps the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes a file below the folder, creating the folders on the way.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
        return write_at(path_ / rel, text);
    }
    static std::filesystem::path write_at(const std::filesystem::path& full, std::string_view text) {
        std::filesystem::create_directories(full.parent_path());
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the path is returned.
        std::ofstream(full, std::ios::binary) << text;
        return full;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kv::test
