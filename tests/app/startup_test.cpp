// Start-up as the program does it: settings.json, the collections folder, the first
// workspace, and the failures that stop start-up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/staged_folders.hpp"

namespace fs = std::filesystem;
using kv::test::read_file;
using kv::test::Sandbox;
using kv::test::write_file;

namespace {

// Builds the exact text expected in settings.json, so key order, two-space indent and the missing
// final newline all count in the comparison. `workspaces` is inserted as ready JSON text from
// pretty_workspace_list. The paths go in unescaped, so they must hold no quote or backslash.
std::string pretty_settings(const std::string& root, const std::string& active, const std::string& workspaces,
                            bool onboarding) {
    // Doubled braces are fmt's escape for a literal brace; a single `{}` takes the next argument,
    // and the bool prints as true or false, which is also its JSON form.
    return fmt::format(
        "{{\n  \"collectionsRoot\": \"{}\",\n  \"activeWorkspaceRoot\": \"{}\",\n  \"workspaces\": {},\n"
        "  \"tlsProfiles\": [],\n  \"onboardingComplete\": {}\n}}",
        root, active, workspaces, onboarding);
}

// Renders the workspace array as it stands inside the pretty settings: entries are indented by
// four spaces, their fields by six, and the closing bracket by two, to line up with the key that
// pretty_settings puts before it.
std::string pretty_workspace_list(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string text = "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A comma follows each entry but the last. With two entries, i = 0 gets one because 1 < 2,
        // and i = 1 gets none because 2 < 2 is false.
        text += fmt::format("    {{\n      \"name\": \"{}\",\n      \"root\": \"{}\"\n    }}{}\n", list[i].first,
                            list[i].second, i + 1 < list.size() ? "," : "");
    }
    return text + "  ]";
}

// Builds the one-line form that settings_get prints, without the newline that the callers append.
// The sweep tests further down also write it to settings.json as input, since start-up reads any
// valid JSON layout. Values are inserted unescaped here too.
std::string compact_settings(const std::string& root, const std::string& active,
                             const std::vector<std::pair<std::string, std::string>>& list, bool onboarding) {
    std::string workspaces;
    for (const auto& [name, ws_root] : list) {
        // The text is empty only before the first entry, so the comma lands between entries and
        // never at the front.
        if (!workspaces.empty()) workspaces += ",";
        workspaces += fmt::format("{{\"name\":\"{}\",\"root\":\"{}\"}}", name, ws_root);
    }
    return fmt::format(
        "{{\"collectionsRoot\":\"{}\",\"activeWorkspaceRoot\":\"{}\",\"workspaces\":[{}],\"tlsProfiles\":[],"
        "\"onboardingComplete\":{}}}",
        root, active, workspaces, onboarding);
}

}  // namespace

// Compares whole outputs and whole files rather than parsed values, so a changed key order or a
// changed space fails the test as well.
TEST(Startup, FirstStartWritesTheDefaultsAndLaterStartsWriteTheSameBytes) {
    Sandbox box;
    const std::string root = box.default_root().string();
    auto first = box.invoke("settings_get");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // With no settings file before the start, onboarding is still open (false). This differs from
    // a file that exists but lacks the key: in the reading rules below, `{}` gives true.
    EXPECT_EQ(first.out, compact_settings(root, root, {{"Personal", root}}, false) + "\n");
    EXPECT_TRUE(fs::is_directory(box.default_root()));
    const std::string written = read_file(box.settings_file());
    EXPECT_EQ(written, pretty_settings(root, root, pretty_workspace_list({{"Personal", root}}), false));

    // This start reads the file that the first one wrote. If the defaults were stored without an
    // explicit onboarding value, the reply would turn from false to true here.
    auto second = box.invoke("settings_get");
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_file(box.settings_file()), written);
}

// A start over a settings.json that holds the very bytes it would write leaves the file as it is
// (the same file, its time untouched: no write and no fsync); any other text is written anew.
TEST(Startup, ASettingsFileThatHoldsTheBytesOfItsWriteIsLeftAlone) {
    struct Case {
        const char* name;
        bool same_text;
    };
    for (const Case c : {Case{"the written form", true}, Case{"the same settings, compact", false}}) {
        Sandbox box;
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        const std::string written = read_file(box.settings_file());
        // dump() without an indent gives one line, and this JSON type sorts its keys, so
        // activeWorkspaceRoot comes before collectionsRoot. The settings are equal but the bytes
        // are not, which must cause a rewrite.
        if (!c.same_text) write_file(box.settings_file(), nlohmann::json::parse(written).dump());
        // utimensat takes the access time first and the modification time second. Both are set far
        // back so that a write during the next start shows as a changed time even if it happens
        // within the same second as the set-up.
        const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, box.settings_file().c_str(), long_ago, 0), 0);
        struct stat before {};
        // Taken after the time is set and before the program runs, so a difference from `after`
        // comes from the start under test.
        ASSERT_EQ(stat(box.settings_file().c_str(), &before), 0);

        auto again = box.invoke("settings_get");
        EXPECT_EQ(again.exit_code, 0) << again.err;
        struct stat after {};
        ASSERT_EQ(stat(box.settings_file().c_str(), &after), 0);
        // Both cases must end with the written form: one because it was left alone, the other
        // because it was written anew.
        EXPECT_EQ(read_file(box.settings_file()), written) << c.name;
        // An untouched file keeps both its inode and its time. A replacement by rename changes the
        // inode and a write in place changes the time, so either way of writing makes the left
        // side false, as the compact case expects.
        EXPECT_EQ(after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec, c.same_text) << c.name;
    }
}

// std::nullopt removes a variable for the run, while a string sets it. With XDG_CONFIG_HOME gone
// the configuration folder falls back to .config under HOME, and a relative XDG_DATA_HOME must not
// make the start fail.
TEST(Startup, FoldersDefaultUnderHomeAndRelativeXdgValuesAreIgnored) {
    Sandbox box;
    auto result = box.invoke("settings_get", "", {{"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", "relative/data"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(fs::is_regular_file(box.home() / ".config" / "com.kelvanore.desktop" / "settings.json"));
    // The sandbox's usual settings path must stay empty; a file there would mean that the removed
    // variable still had an effect.
    EXPECT_FALSE(fs::exists(box.settings_file()));
}

// Each case: the settings.json text before start (ROOT, OTHER and DATA stand for folders of
// the sandbox) and the reply of settings_get after it.
struct ReadCase {
    const char* name;
    std::string file;
    // The expected line without its newline, which the loop adds.
    std::string reply;
};

// Two comparisons differ here. The earlier default folder is recognised despite a doubled or
// trailing separator, so onboarding stays false for `//collections/`. The active root must equal a
// workspace's root as text: `b/` does not match `b`, so the first workspace's root `a` takes its
// place. Without a workspace list, a "Personal" entry for the collections folder is added and made
// active; a list that is present is kept as it is.
TEST(Startup, ReadingRulesOnboardingMigrationAndActiveRootRepair) {
    Sandbox box;
    const std::string def = box.default_root().string();
    const std::string a = (box.root() / "a").string();
    const std::string b = (box.root() / "b").string();
    const std::string data_collections = (box.data_dir() / "collections").string();
    const std::vector<ReadCase> cases = {
        {"empty object: defaults, onboarding counts as done",
         "{}", compact_settings(def, def, {{"Personal", def}}, true)},
        {"array of field values, no onboarding key",
         fmt::format("[\"{}\"]", a), compact_settings(a, a, {{"Personal", a}}, true)},
        {"a repeated key keeps its last value",
         fmt::format("{{\"collectionsRoot\": \"{}\", \"collectionsRoot\": \"{}\"}}", b, a),
         compact_settings(a, a, {{"Personal", a}}, true)},
        {"unknown keys are ignored",
         fmt::format("{{\"collectionsRoot\": \"{}\", \"extra\": [1, 2], \"onboardingComplete\": false}}", a),
         compact_settings(a, a, {{"Personal", a}}, false)},
        {"earlier default folder keeps onboarding open",
         fmt::format("{{\"collectionsRoot\": \"{}\"}}", data_collections),
         compact_settings(data_collections, data_collections, {{"Personal", data_collections}}, false)},
        {"earlier default folder with a trailing and a doubled separator",
         fmt::format("{{\"collectionsRoot\": \"{}//collections/\"}}", box.data_dir().string()),
         compact_settings(box.data_dir().string() + "//collections/", box.data_dir().string() + "//collections/",
                          {{"Personal", box.data_dir().string() + "//collections/"}}, false)},
        {"earlier default folder in another letter case is another folder",
         fmt::format("{{\"collectionsRoot\": \"{}/Collections\"}}", box.data_dir().string()),
         compact_settings(box.data_dir().string() + "/Collections", box.data_dir().string() + "/Collections",
                          {{"Personal", box.data_dir().string() + "/Collections"}}, true)},
        {"active root with a trailing separator is replaced by the first workspace",
         fmt::format("{{\"collectionsRoot\": \"{0}\", \"activeWorkspaceRoot\": \"{1}/\", \"workspaces\": "
                     "[{{\"name\": \"One\", \"root\": \"{0}\"}}, {{\"name\": \"Two\", \"root\": \"{1}\"}}], "
                     "\"onboardingComplete\": true}}",
                     a, b),
         compact_settings(a, a, {{"One", a}, {"Two", b}}, true)},
        {"active root in another letter case is replaced",
         fmt::format("{{\"collectionsRoot\": \"{0}\", \"activeWorkspaceRoot\": \"{1}\", \"workspaces\": "
                     "[{{\"name\": \"One\", \"root\": \"{0}\"}}], \"onboardingComplete\": true}}",
                     a, box.root().string() + "/A"),
         compact_settings(a, a, {{"One", a}}, true)},
        {"active root that names a later workspace is kept; its folder is not checked",
         fmt::format("{{\"collectionsRoot\": \"{0}\", \"activeWorkspaceRoot\": \"{1}\", \"workspaces\": "
                     "[{{\"name\": \"One\", \"root\": \"{0}\"}}, {{\"name\": \"Two\", \"root\": \"{1}\", "
                     "\"sync\": null}}], \"onboardingComplete\": true}}",
                     a, b),
         compact_settings(a, b, {{"One", a}, {"Two", b}}, true)},
        {"workspaces present, empty root: default root stored, no workspace added",
         fmt::format("{{\"activeWorkspaceRoot\": \"{0}\", \"workspaces\": [{{\"name\": \"Two\", \"root\": \"{0}\"}}], "
                     "\"onboardingComplete\": true}}",
                     b),
         compact_settings(def, b, {{"Two", b}}, true)},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one sandbox, so folders made for an earlier case are cleared first.
        // remove_all does not fail on a missing folder, which is what the first pass finds.
        fs::remove_all(box.root() / "a");
        fs::remove_all(box.root() / "b");
        fs::remove_all(box.default_root());
        // Replaces whatever the previous case's starts left in settings.json, so each case begins
        // from its own text only.
        write_file(box.settings_file(), c.file);
        auto result = box.invoke("settings_get");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.reply + "\n");
        // No case ends up with `b` as its collections folder; it is only a workspace's root or a
        // repeated key's dropped value. Its existence would therefore mean that start-up made a
        // folder it was only told about.
        EXPECT_EQ(fs::exists(box.root() / "b"), false) << "a workspace folder was created";
        // The file is rewritten in the pretty form of what was read.
        auto again = box.invoke("settings_get");
        // The second start reads what the first one stored. An equal reply shows that the repairs
        // and defaults settle after one pass instead of changing the settings again at each start.
        EXPECT_EQ(again.out, result.out);
    }
}

// Each case prepares the sandbox and names the line that start-up prints on failure.
struct FailureCase {
    const char* name;
    // Sets up the files and returns the environment changes for the run; an empty result leaves
    // the sandbox's environment as it is.
    std::function<kv::test::Environment(const Sandbox&)> prepare;
    // A function rather than a string, because the paths in the message exist only once the case
    // has its own sandbox.
    std::function<std::string(const Sandbox&)> message;
    // The error's detail, printed on the line after the message.
    const char* detail;
};

// A failed start must exit with 3, print nothing on standard output, and print exactly the message
// and its detail on the error stream. Each case gets a new sandbox, so a broken file or a missing
// folder cannot influence the next one.
TEST(Startup, FailuresStopStartUpAndLeaveTheSettingsFileAlone) {
    // Returns a prepare function that owns a copy of the text. It runs long after this call has
    // returned, so capturing the parameter by reference would leave it dangling.
    auto settings_file_with = [](std::string text) {
        return [text](const Sandbox& box) {
            write_file(box.settings_file(), text);
            return kv::test::Environment{};
        };
    };
    // Used for files that can be read as text but do not form valid settings. Bytes that are not
    // UTF-8 and a folder in the file's place count as failed access instead and name the path.
    auto invalid = [](const Sandbox&) { return std::string("settings_error: invalid app settings"); };
    auto cannot_access_settings = [](const Sandbox& box) {
        return "io_error: cannot access " + box.settings_file().string();
    };
    const std::vector<FailureCase> cases = {
        {"not JSON", settings_file_with("{\"collectionsRoot\": "), invalid, "EOF while parsing a value at line 1 column 20"},
        {"zero bytes", settings_file_with(""), invalid, "EOF while parsing a value at line 1 column 0"},
        {"bare number", settings_file_with("42"), invalid, "invalid type: integer `42`, expected struct AppSettings"},
        {"bare text", settings_file_with("\"settings\""), invalid,
         "invalid type: string \"settings\", expected struct AppSettings"},
        {"null onboardingComplete", settings_file_with("{\"onboardingComplete\": null}"), invalid,
         "invalid type: null, expected a boolean"},
        {"wrong type", settings_file_with("{\"collectionsRoot\": 5}"), invalid, "invalid type: integer `5`, expected a string"},
        {"workspace without root", settings_file_with("{\"workspaces\": [{\"name\": \"x\"}]}"), invalid,
         "missing field `root`"},
        {"not UTF-8", settings_file_with("{\"collectionsRoot\": \"\xff\"}"), cannot_access_settings,
         "stream did not contain valid UTF-8"},
        {"settings.json is a folder",
         [](const Sandbox& box) {
             // Makes a folder at the path of settings.json itself. It is no regular file, so the
             // loop has no earlier contents to compare for this case.
             fs::create_directories(box.settings_file());
             return kv::test::Environment{};
         },
         cannot_access_settings, "Is a directory (os error 21)"},
        {"collectionsRoot names a file",
         [](const Sandbox& box) {
             write_file(box.root() / "plain-file", "x");
             // These settings are valid but not in the form that start-up writes. Were the file
             // rewritten before the collections folder is checked, the comparison at the end of
             // the loop would show it.
             write_file(box.settings_file(),
                        fmt::format("{{\"collectionsRoot\": \"{}\"}}", (box.root() / "plain-file").string()));
             return kv::test::Environment{};
         },
         [](const Sandbox& box) { return "io_error: cannot access " + (box.root() / "plain-file").string(); },
         "Not a directory (os error 20)"},
        {"no HOME with an empty collectionsRoot",
         [](const Sandbox&) { return kv::test::Environment{{"HOME", std::nullopt}}; },
         [](const Sandbox&) { return std::string("settings_error: cannot resolve user home directory"); },
         "HOME is not set"},
        {"empty HOME with an empty collectionsRoot",
         [](const Sandbox&) { return kv::test::Environment{{"HOME", ""}}; },
         [](const Sandbox&) { return std::string("settings_error: cannot resolve user home directory"); },
         "HOME is empty"},
        {"no configuration folder",
         [](const Sandbox&) {
             // Removing HOME alone is not enough to get here: the sandbox's XDG_CONFIG_HOME would
             // still give a folder, as the "no HOME" case above shows by failing later, on the
             // home directory.
             return kv::test::Environment{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
         },
         [](const Sandbox&) { return std::string("settings_error: cannot resolve app config directory"); },
         "HOME is not set"},
        {"no data folder",
         [](const Sandbox&) {
             // XDG_CONFIG_HOME stays set, so the configuration folder is still found and the data
             // folder is the one that cannot be resolved.
             return kv::test::Environment{{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
         },
         [](const Sandbox&) { return std::string("settings_error: cannot resolve app data directory"); },
         "HOME is not set"},
        {"configuration folder cannot be created",
         [](const Sandbox& box) {
             // A plain file takes the place of the parent folder, so creating the program's folder
             // below it fails with "Not a directory". The message names the folder that was to be
             // created, not the file in the way.
             write_file(box.root() / "config-file", "x");
             return kv::test::Environment{{"XDG_CONFIG_HOME", (box.root() / "config-file").string()}};
         },
         [](const Sandbox& box) {
             return "io_error: cannot access " + (box.root() / "config-file" / "com.kelvanore.desktop").string();
         },
         "Not a directory (os error 20)"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Must run before the snapshot below, since it is what writes the settings file; it also
        // yields the environment passed to invoke.
        kv::test::Environment extra = c.prepare(box);
        // False where the case wrote no settings file or put a folder there; the check for
        // unchanged contents is then skipped.
        const bool had_file = fs::is_regular_file(box.settings_file());
        const std::string before = had_file ? read_file(box.settings_file()) : "";
        auto result = box.invoke("settings_get", "", extra);
        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.message(box) + "\n" + c.detail + "\n");
        if (had_file) {
            EXPECT_EQ(read_file(box.settings_file()), before);
        }
    }
}

TEST(Startup, UnreadableSettingsFileFails) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not stop the superuser";
    Sandbox box;
    // The contents are valid settings, so the failure can only come from opening the file, not
    // from parsing it.
    write_file(box.settings_file(), "{}");
    fs::permissions(box.settings_file(), fs::perms::none);
    auto result = box.invoke("settings_get");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err,
              "io_error: cannot access " + box.settings_file().string() + "\nPermission denied (os error 13)\n");
}

// Start-up removes what a crashed settings save left more than an hour ago, and nothing else: a
// user's file under such a name, without the program's mark, stays.
TEST(Startup, RemovesStaleTemporariesFromTheSettingsFolder) {
    // `stale` is the one file that meets all the conditions: a fitting name, the mark and an age
    // over one hour. `fresh` lacks the age and `users` lacks the mark, although "backup" has six
    // characters like a real suffix. `other` belongs to no settings save.
    Sandbox box;
    const fs::path stale = box.config_dir() / ".settings.json.tmp-Qw3rTy";
    const fs::path fresh = box.config_dir() / ".settings.json.tmp-fReSh1";
    const fs::path other = box.config_dir() / "notes.tmp-Qw3rTy";
    const fs::path users = box.config_dir() / ".settings.json.tmp-backup";
    for (const fs::path& p : {stale, fresh, other, users}) kv::test::write_file(p, "{\"partial");
    for (const fs::path& p : {stale, fresh}) kv::test::mark_temporary_file(p);
    // Ageing comes last because writing a file renews its time. Two hours lies clearly beyond the
    // one-hour limit, and `fresh` is left out so that it looks like a save still under way.
    for (const fs::path& p : {stale, other, users}) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    auto started = box.invoke("settings_get");
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(users));
}

// And from each workspace folder and the collections folder, where a sync writes its state and
// .gitignore.
TEST(Startup, RemovesStaleTemporariesFromTheWorkspaceFolders) {
    Sandbox box;
    const fs::path root = box.default_root();
    const fs::path work = box.root() / "work";
    // The work folder is swept only because it is listed here as a workspace, so this file has to
    // be in place before the start.
    write_file(box.settings_file(),
               compact_settings(root.string(), root.string(), {{"Personal", root.string()}, {"Work", work.string()}}, true));
    // A temporary's name is a dot, the target's name, `.tmp-` and six characters. The targets here
    // begin with a dot themselves, which gives two: `.gitignore` becomes `..gitignore.tmp-Qw3rTy`.
    const fs::path stale = work / "..kelvanore-sync.json.tmp-Qw3rTy";
    const fs::path stale_root = root / "..gitignore.tmp-Qw3rTy";
    const fs::path fresh = work / "..gitignore.tmp-fReSh1";
    const fs::path users = work / ".notes.tmp-Us3r01";
    const fs::path deeper = work / "col" / ".r.yaml.tmp-Qw3rTy";  // a collection's: its loads sweep it
    for (const fs::path& p : {stale, stale_root, fresh, users, deeper}) write_file(p, "partial");
    for (const fs::path& p : {stale, stale_root, fresh, deeper}) kv::test::mark_temporary_file(p);
    // `deeper` is both marked and old, so the only thing that keeps it is its place one folder
    // down: the start-up sweep looks at the workspace folder's own entries and does not descend.
    for (const fs::path& p : {stale, stale_root, users, deeper}) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    auto started = box.invoke("settings_get");
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_root));
    for (const fs::path& kept : {fresh, users, deeper}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

// Unlike the other sweeps, this one does not wait for an age: `left` has only just been written
// and must still go. What keeps a download is the lock that its writer holds on it.
TEST(Startup, RemovesUpdateDownloadsThatNoInstallHolds) {
    Sandbox box;
    const fs::path updates = box.data_dir() / "updates";
    fs::create_directories(updates);
    const fs::path left = updates / "kelvanore-update-Qw3rTy";  // an install killed mid-download
    const fs::path held = updates / "kelvanore-update-hElD42";  // a download still running
    const fs::path other = updates / "kelvanore-update-notes";  // not a staged name
    // The name fits a staged download, with six characters after the last dash, but it is a link.
    // Neither the link nor the file it points to may be removed.
    const fs::path linked = updates / "kelvanore-update-LiNk01";
    const fs::path target = box.data_dir() / "keep.bin";
    for (const fs::path& p : {left, held, other, target}) write_file(p, "partial");
    fs::create_symlink(target, linked);
    // O_CLOEXEC keeps this descriptor out of any program the test starts, so the lock belongs to
    // the test alone and ends when it closes the descriptor.
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock must be held before the program starts and until it has ended; released earlier,
    // `held` would be no different from `left` and would be removed.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto started = box.invoke("settings_get");
    ::close(fd);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    // is_symlink examines the link itself, whereas exists would follow it and could not tell
    // whether the link had survived as a link.
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(target));
}

// Start-up removes the staging folders of imports cut short more than an hour ago (marked by a
// process that has ended), from the collections folder and every workspace folder, and leaves
// those an import may still write and every folder without the marker.
TEST(Startup, RemovesImportStagingFoldersThatNoImportHolds) {
    // `left` and `left_elsewhere` are marked, aged and unlocked, one in each swept folder, and
    // must go. Each of the others fails at least one condition: `fresh` is too young, `held` is
    // locked, `users` has no marker, and the remaining names do not fit or, for `linked`, lead to
    // a folder elsewhere through a link.
    Sandbox box;
    const fs::path root = box.default_root();
    const fs::path other_root = box.root() / "work";
    write_file(box.settings_file(),
               compact_settings(root.string(), root.string(), {{"Personal", root.string()}, {"Work", other_root.string()}}, true));
    const fs::path left = root / ".import-Qw3rTy";       // a crash between the last write and the rename
    const fs::path left_elsewhere = other_root / ".import-Qw3rTy";
    const fs::path fresh = root / ".import-fReSh1";      // an import that began a moment ago
    const fs::path held = root / ".import-hElD42";       // an import of another copy, still writing
    const fs::path short_name = root / ".import-notes";  // not a staging name
    const fs::path no_dot = root / "import-Qw3rTy";
    const fs::path linked = root / ".import-LiNk01";
    const fs::path target = box.root() / "elsewhere";
    for (const fs::path& folder : {left, left_elsewhere, fresh, held, short_name, no_dot, target}) {
        write_file(folder / "collection.yaml", "name: Half\n");
        write_file(folder / "requests" / "a.yaml", "name: a\n");
    }
    const fs::path users = root / ".import-Us3r01";      // the user's: no marker
    write_file(users / "requests" / "a.yaml", "name: a\n");
    for (const fs::path& folder : {left, left_elsewhere, fresh, held}) kv::test::mark_staging_folder(folder);
    fs::create_directory_symlink(target, linked);
    // Ages the folders only after their contents and markers are in place, because adding an entry
    // to a folder renews its modification time and would make it look recent again.
    for (const fs::path& folder : {left, left_elsewhere, held, short_name, no_dot, target, users}) {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    // A folder can be opened only for reading, which is enough for flock. The lock makes `held`
    // look like the work of a running import in spite of its age of two hours.
    const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto started = box.invoke("settings_get");
    ::close(fd);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(left_elsewhere));
    // Looks for a file deep inside rather than for the folder, so a sweep that emptied a folder
    // but left it standing would fail here too.
    for (const fs::path& kept : {fresh, held, short_name, no_dot, users}) EXPECT_TRUE(fs::exists(kept / "requests" / "a.yaml")) << kept;
    EXPECT_TRUE(fs::is_symlink(linked));
    // Shows that the sweep did not go through the link and delete the contents of the folder
    // behind it.
    EXPECT_TRUE(fs::exists(target / "requests" / "a.yaml"));
}
