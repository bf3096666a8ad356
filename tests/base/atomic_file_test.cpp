#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>
#include <set>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "support/staged_folders.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::base;
using kv::test::TempFolder;

namespace {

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
    TempFolder f;
    const fs::path target = f.path() / "a.yaml";
    ASSERT_FALSE(write_file_atomically(target, "first\n"));
    EXPECT_EQ(read(target), "first\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_FALSE(write_file_atomically(target, "second\n"));
    EXPECT_EQ(read(target), "second\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(f.path()), 1u);
    // The mark of a temporary file does not stay on the file it became.
    EXPECT_LT(::getxattr(target.c_str(), temporary_mark.data(), nullptr, 0), 0);
}

TEST(AtomicFile, ReplacesALinkNotItsDestination) {
    TempFolder f;
    std::ofstream(f.path() / "dest.txt") << "keep";
    fs::create_symlink(f.path() / "dest.txt", f.path() / "link.yaml");
    ASSERT_FALSE(write_file_atomically(f.path() / "link.yaml", "new"));
    EXPECT_FALSE(fs::is_symlink(f.path() / "link.yaml"));
    EXPECT_EQ(read(f.path() / "link.yaml"), "new");
    EXPECT_EQ(read(f.path() / "dest.txt"), "keep");
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
    TempFolder f;
    // The target is a non-empty folder: the final rename fails after the temporary was written.
    fs::create_directories(f.path() / "busy.yaml" / "inner");
    const auto error = write_file_atomically(f.path() / "busy.yaml", "x");
    EXPECT_TRUE(error);
    EXPECT_EQ(entries(f.path()), 1u);
    EXPECT_TRUE(fs::is_directory(f.path() / "busy.yaml" / "inner"));
    // A missing folder fails before anything is created.
    EXPECT_EQ(write_file_atomically(f.path() / "missing" / "a.yaml", "x"), std::errc::no_such_file_or_directory);
}

TEST(AtomicFile, LongNamesStillGetATemporary) {
    TempFolder f;
    const fs::path target = f.path() / (std::string(250, 'n') + ".yaml");
    ASSERT_FALSE(write_file_atomically(target, "x"));
    EXPECT_EQ(read(target), "x");
    EXPECT_EQ(entries(f.path()), 1u);
}

TEST(AtomicFile, RenameNeverReplaces) {
    TempFolder f;
    std::ofstream(f.path() / "a") << "a";
    std::ofstream(f.path() / "b") << "b";
    EXPECT_EQ(rename_no_replace(f.path() / "a", f.path() / "b"), std::errc::file_exists);
    EXPECT_EQ(rename_by_link(f.path() / "a", f.path() / "b"), std::errc::file_exists);
    EXPECT_EQ(read(f.path() / "b"), "b");
    EXPECT_EQ(read(f.path() / "a"), "a");
    ASSERT_FALSE(rename_no_replace(f.path() / "a", f.path() / "c"));
    ASSERT_FALSE(rename_by_link(f.path() / "b", f.path() / "d"));
    EXPECT_FALSE(fs::exists(f.path() / "a"));
    EXPECT_FALSE(fs::exists(f.path() / "b"));
    EXPECT_EQ(read(f.path() / "c"), "a");
    EXPECT_EQ(read(f.path() / "d"), "b");
}

namespace {

// Sets the change time of `p` itself (not of a link's target) `hours` back.
void atomic_file_age(const fs::path& p, int hours) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST(AtomicFile, TemporaryNamesHaveTheExactFormOfTheWrite) {
    struct Case {
        std::string name;
        bool temporary;
    };
    const Case cases[] = {
        {".r.yaml.tmp-a1B2c3", true}, {".x.tmp-000000", true}, {"." + std::string(243, 'n') + ".tmp-zzzzzz", true},
        {".tmp-abcdef", false}, {"r.yaml.tmp-abcdef", false}, {".r.yaml.tmp-abcde", false},
        {".r.yaml.tmp-abcdefg", false}, {".r.yaml.tmp-abc-ef", false}, {".r.yaml.tmp-abc.ef", false},
        {".r.yaml.TMP-abcdef", false}, {".r.yaml.tmpXabcdef", false}, {".r.yaml", false}, {"r.yaml", false},
        {"." + std::string(244, 'n') + ".tmp-zzzzzz", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_temporary_file_name(c.name), c.temporary) << c.name;
}

// Only stale regular files of the temporary form that carry the program's mark go; links,
// folders, fresh files, the user's files of that name and any other name stay, and so do the
// targets of links.
TEST(AtomicFile, StaleTemporariesAreRemovedAndNothingElse) {
    TempFolder dir;
    TempFolder elsewhere;
    const auto make = [&](const std::string& name, int hours, bool marked = true) {
        std::ofstream(dir.path() / name) << "partial";
        if (marked) kv::test::mark_temporary_file(dir.path() / name);
        atomic_file_age(dir.path() / name, hours);
    };
    make(".a.yaml.tmp-Ab12cd", 2);          // removed
    make(".settings.json.tmp-zzzzzz", 5);   // removed
    make(".b.yaml.tmp-Ab12cd", 0);          // a save may still be writing it
    make(".c.yaml.tmp-Ab12c", 2);           // not our form
    make("c.yaml.tmp-Ab12cd", 2);
    make("old.yaml", 2);
    make(".report.tmp-2024q1", 48, false);  // the user's, under a name of the temporary form
    make(".f.yaml.tmp-Ab12cd", 48, false);
    std::ofstream(elsewhere.path() / "target") << "keep";
    atomic_file_age(elsewhere.path() / "target", 3);
    fs::create_symlink(elsewhere.path() / "target", dir.path() / ".d.yaml.tmp-Ab12cd");
    atomic_file_age(dir.path() / ".d.yaml.tmp-Ab12cd", 3);
    fs::create_directory(dir.path() / ".e.yaml.tmp-Ab12cd");
    atomic_file_age(dir.path() / ".e.yaml.tmp-Ab12cd", 3);

    remove_stale_temporaries(dir.path());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".b.yaml.tmp-Ab12cd", ".c.yaml.tmp-Ab12c", "c.yaml.tmp-Ab12cd", "old.yaml",
                                           ".d.yaml.tmp-Ab12cd", ".e.yaml.tmp-Ab12cd", ".report.tmp-2024q1",
                                           ".f.yaml.tmp-Ab12cd"}));
    EXPECT_EQ(read(elsewhere.path() / "target"), "keep");
}

TEST(AtomicFile, NewFileWriteNeverReplacesAFileOrALink) {
    TempFolder f;
    const fs::path target = f.path() / "env.yaml";
    ASSERT_FALSE(write_new_file_atomically(target, "first\n"));
    EXPECT_EQ(read(target), "first\n");
    EXPECT_EQ(write_new_file_atomically(target, "second\n"), std::errc::file_exists);
    EXPECT_EQ(read(target), "first\n");
    fs::create_symlink(f.path() / "nowhere", f.path() / "link.yaml");
    EXPECT_EQ(write_new_file_atomically(f.path() / "link.yaml", "third\n"), std::errc::file_exists);
    EXPECT_TRUE(fs::is_symlink(f.path() / "link.yaml"));
    EXPECT_FALSE(fs::exists(f.path() / "nowhere"));
    EXPECT_EQ(entries(f.path()), 2u);  // no temporary left behind
}

// A temporary written ahead of its publish: of the temporaries' form, marked, with a new file's
// permissions; published it never replaces a file, and loses its mark.
TEST(AtomicFile, MarkedTemporaryPublishesWithoutReplacing) {
    TempFolder f;
    std::ofstream(f.path() / "user.yaml") << "mine";
    const auto new_file_mode = fs::status(f.path() / "user.yaml").permissions();
    for (const std::string& name : {std::string("a.yaml"), std::string(250, 'n') + ".yaml"}) {
        SCOPED_TRACE(name.size());
        auto temporary = write_marked_temporary(f.path() / name, "sync");
        ASSERT_TRUE(temporary) << temporary.error().message();
        EXPECT_EQ(temporary->parent_path(), f.path());
        EXPECT_TRUE(is_temporary_file_name(temporary->filename().native())) << *temporary;
        EXPECT_EQ(::lgetxattr(temporary->c_str(), temporary_mark.data(), nullptr, 0), 1);
        EXPECT_EQ(fs::status(*temporary).permissions(), new_file_mode);
        EXPECT_EQ(publish_temporary(*temporary, f.path() / "user.yaml"), std::errc::file_exists);
        EXPECT_EQ(read(f.path() / "user.yaml"), "mine");
        EXPECT_EQ(read(*temporary), "sync");
        ASSERT_FALSE(publish_temporary(*temporary, f.path() / name));
        EXPECT_FALSE(fs::exists(*temporary));
        EXPECT_EQ(read(f.path() / name), "sync");
        EXPECT_LT(::lgetxattr((f.path() / name).c_str(), temporary_mark.data(), nullptr, 0), 0);
    }
    EXPECT_EQ(entries(f.path()), 3u);
    EXPECT_EQ(write_marked_temporary(f.path() / "missing" / "a.yaml", "x").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(entries(f.path()), 3u);
}
