#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"

namespace fs = std::filesystem;
using namespace kv::base;

namespace {

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kv-atomic-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t entries(const fs::path& p) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesWholeFileKeepsModeAndLeavesNoTemporary) {
    Folder f;
    const fs::path target = f.path / "a.yaml";
    ASSERT_FALSE(write_file_atomically(target, "first\n"));
    EXPECT_EQ(read(target), "first\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_FALSE(write_file_atomically(target, "second\n"));
    EXPECT_EQ(read(target), "second\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(f.path), 1u);
}

TEST(AtomicFile, ReplacesALinkNotItsDestination) {
    Folder f;
    std::ofstream(f.path / "dest.txt") << "keep";
    fs::create_symlink(f.path / "dest.txt", f.path / "link.yaml");
    ASSERT_FALSE(write_file_atomically(f.path / "link.yaml", "new"));
    EXPECT_FALSE(fs::is_symlink(f.path / "link.yaml"));
    EXPECT_EQ(read(f.path / "link.yaml"), "new");
    EXPECT_EQ(read(f.path / "dest.txt"), "keep");
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
    Folder f;
    // The target is a non-empty folder: the final rename fails after the temporary was written.
    fs::create_directories(f.path / "busy.yaml" / "inner");
    const auto error = write_file_atomically(f.path / "busy.yaml", "x");
    EXPECT_TRUE(error);
    EXPECT_EQ(entries(f.path), 1u);
    EXPECT_TRUE(fs::is_directory(f.path / "busy.yaml" / "inner"));
    // A missing folder fails before anything is created.
    EXPECT_EQ(write_file_atomically(f.path / "missing" / "a.yaml", "x"), std::errc::no_such_file_or_directory);
}

TEST(AtomicFile, LongNamesStillGetATemporary) {
    Folder f;
    const fs::path target = f.path / (std::string(250, 'n') + ".yaml");
    ASSERT_FALSE(write_file_atomically(target, "x"));
    EXPECT_EQ(read(target), "x");
    EXPECT_EQ(entries(f.path), 1u);
}

TEST(AtomicFile, RenameNeverReplaces) {
    Folder f;
    std::ofstream(f.path / "a") << "a";
    std::ofstream(f.path / "b") << "b";
    EXPECT_EQ(rename_no_replace(f.path / "a", f.path / "b"), std::errc::file_exists);
    EXPECT_EQ(rename_by_link(f.path / "a", f.path / "b"), std::errc::file_exists);
    EXPECT_EQ(read(f.path / "b"), "b");
    EXPECT_EQ(read(f.path / "a"), "a");
    ASSERT_FALSE(rename_no_replace(f.path / "a", f.path / "c"));
    ASSERT_FALSE(rename_by_link(f.path / "b", f.path / "d"));
    EXPECT_FALSE(fs::exists(f.path / "a"));
    EXPECT_FALSE(fs::exists(f.path / "b"));
    EXPECT_EQ(read(f.path / "c"), "a");
    EXPECT_EQ(read(f.path / "d"), "b");
}
