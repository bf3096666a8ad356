#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "support/kill_at.hpp"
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
    // Bits that the umask takes from a new file are kept too.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    ASSERT_FALSE(write_file_atomically_unflushed(target, "third\n"));
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
}

// A folder whose default ACL gives new files fewer bits than the umask would: a file that
// replaces another keeps that one's mode all the same, which no look at the umask can promise.
TEST(AtomicFile, AReplacedFileKeepsItsModeUnderAFoldersDefaultAcl) {
    TempFolder f;
    // The default ACL user::rw-, group::---, other::--- in the system's binary form: a version,
    // then (tag, permissions, id) entries.
    const auto entry = [](std::uint16_t tag, std::uint16_t perm) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        const std::uint32_t id = 0xFFFFFFFF;
        std::memcpy(e.data() + 4, &id, 4);
        return e;
    };
    std::string acl(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(acl.data(), &version, 4);
    acl += entry(0x01, 6) + entry(0x04, 0) + entry(0x20, 0);
    if (::setxattr(f.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "the file system takes no default ACL";
    }
    const fs::path target = f.path() / "a.yaml";
    ASSERT_FALSE(write_file_atomically(target, "first\n"));
    ASSERT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(target, shared);
    ASSERT_FALSE(write_file_atomically(target, "second\n"));
    EXPECT_EQ(fs::status(target).permissions(), shared);
    ASSERT_FALSE(write_file_atomically_unflushed(target, "third\n"));
    EXPECT_EQ(fs::status(target).permissions(), shared);
}

// Where the file system makes no unnamed files, the temporary is made under its name: the same
// results, and the mark is off the target afterwards.
TEST(AtomicFile, TheNamedTemporaryWritesAsTheUnnamedOne) {
    TempFolder f;
    const fs::path target = f.path() / "a.yaml";
    ASSERT_FALSE(write_through_named_temporary(target, "first\n", true, true));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    ASSERT_FALSE(write_through_named_temporary(target, "second\n", true, false));
    EXPECT_EQ(read(target), "second\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    EXPECT_LT(::getxattr(target.c_str(), temporary_mark.data(), nullptr, 0), 0);
    EXPECT_EQ(write_through_named_temporary(target, "third\n", false, true), std::errc::file_exists);
    EXPECT_EQ(read(target), "second\n");
    fs::create_directories(f.path() / "busy.yaml" / "inner");
    EXPECT_TRUE(write_through_named_temporary(f.path() / "busy.yaml", "x", true, true));
    EXPECT_EQ(entries(f.path()), 2u);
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

// A write killed at any change it makes to the file system (each kill point in turn) leaves the
// target whole, old or new, and nothing else but temporaries that carry the program's mark,
// which the sweep removes once they are old.
TEST(AtomicFile, AWriteKilledAtAnyPointLeavesTheTargetWholeAndOnlyMarkedTemporaries) {
    struct Case {
        const char* what;
        bool existing;
        std::function<std::error_code(const fs::path&)> write;
    };
    const std::string old_text = "old\n";
    const std::string new_text(3000, 'n');
    const Case cases[] = {
        {"a flushed replace", true, [&](const fs::path& t) { return write_file_atomically(t, new_text); }},
        {"a flushed write of a new file", false, [&](const fs::path& t) { return write_file_atomically(t, new_text); }},
        {"an unflushed replace", true, [&](const fs::path& t) { return write_file_atomically_unflushed(t, new_text); }},
        {"a write that never replaces", false, [&](const fs::path& t) { return write_new_file_atomically(t, new_text); }},
        {"a temporary written ahead, then published", false,
         [&](const fs::path& t) {
             auto temporary = write_marked_temporary(t, new_text);
             return temporary ? publish_temporary(*temporary, t) : temporary.error();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = [&](const fs::path& folder, int nth) {
            if (c.existing) std::ofstream(folder / "r.yaml") << old_text;
            return kv::test::run_and_kill_at_change([&] { (void)c.write(folder / "r.yaml"); }, nth);
        };
        int changes = 0;
        {
            TempFolder f;
            const auto whole = run(f.path(), 0);
            ASSERT_FALSE(whole.killed);
            ASSERT_EQ(read(f.path() / "r.yaml"), new_text);
            changes = whole.changes;
        }
        ASSERT_GT(changes, 0);
        for (int nth = 1; nth <= changes; ++nth) {
            SCOPED_TRACE("killed at change " + std::to_string(nth) + " of " + std::to_string(changes));
            TempFolder f;
            ASSERT_TRUE(run(f.path(), nth).killed);
            for (const auto& entry : fs::directory_iterator(f.path())) {
                const std::string name = entry.path().filename().string();
                if (name == "r.yaml") {
                    const std::string text = read(entry.path());
                    EXPECT_TRUE(text == new_text || (c.existing && text == old_text)) << text.size() << " bytes";
                    continue;
                }
                EXPECT_TRUE(is_temporary_file_name(name)) << name;
                EXPECT_GE(::lgetxattr(entry.path().c_str(), temporary_mark.data(), nullptr, 0), 0)
                    << name << " was left without the mark";
                atomic_file_age(entry.path(), 2);
            }
            remove_stale_temporaries(f.path());
            EXPECT_EQ(entries(f.path()), fs::exists(f.path() / "r.yaml") ? 1u : 0u);
            EXPECT_TRUE(c.existing || fs::exists(f.path() / "r.yaml") || entries(f.path()) == 0);
        }
    }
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
