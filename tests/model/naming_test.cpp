#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "model/naming.hpp"
#include "model/request_path.hpp"
#include "base/app_error.hpp"
#include "model/collection.hpp"
#include "support/kill_at.hpp"
#include "support/staged_folders.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::test::TempFolder;

TEST(Naming, SlugsAndStems) {
    struct Case {
        std::string_view name, slug, request_stem, import_stem;
    };
    const Case cases[] = {
        {"Big  Deal!", "big--deal-", "big-deal", "big--deal-"},
        {"\xc3\x9c" "ber API", "-ber-api", "ber-api", "-ber-api"},
        {"Get Users", "get-users", "get-users", "get-users"},
        {"user_id (beta)", "user-id--beta-", "user-id-beta", "user-id--beta-"},
        {"-Collection-", "-collection-", "collection-1", "-collection-"},
        {"collection", "collection", "collection-1", "collection-1"},
        {"Environments", "environments", "environments-1", "environments-1"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "--", "request", "--"},
        {"***", "---", "request", "---"},
        {" List ", "-list-", "list", "-list-"},
        {"", "", "request", "unnamed"},
        {"A1.b_c", "a1-b-c", "a1-b-c", "a1-b-c"},
        {"\xf0\x9f\x98\x80x", "-x", "x", "-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slugify(c.name), c.slug);
        EXPECT_EQ(request_file_stem(c.name), c.request_stem);
        EXPECT_EQ(import_file_stem(c.name), c.import_stem);
    }
}

TEST(Naming, StemsAreCutAtACharacterBoundary) {
    EXPECT_EQ(cut_file_stem(std::string(120, 'x')), std::string(120, 'x'));
    EXPECT_EQ(cut_file_stem(std::string(121, 'x')), std::string(120, 'x'));
    // A two-byte character at bytes 119 and 120 is left out whole.
    EXPECT_EQ(cut_file_stem(std::string(119, 'x') + "\xc3\x9c" + "yyy"), std::string(119, 'x'));
    EXPECT_EQ(cut_file_stem(std::string(118, 'x') + "\xc3\x9c" + "yyy"), std::string(118, 'x') + "\xc3\x9c");
    const std::string long_name(300, 'a');
    EXPECT_EQ(request_file_stem(long_name), std::string(120, 'a'));
    EXPECT_EQ(import_file_stem(long_name), std::string(120, 'a'));
    // Trimming comes before and after the cut: no "-" at the ends of a request file stem.
    EXPECT_EQ(request_file_stem(std::string(200, ' ') + std::string(119, 'a') + " b"), std::string(119, 'a'));
    TempFolder root;
    root.write(std::string(120, 'a') + ".yaml", "");
    EXPECT_EQ(next_free_request_path(root.path(), "", long_name, std::nullopt), fs::path(std::string(120, 'a') + "-2.yaml"));
    auto folder = create_unique_folder(root.path(), long_name, "x");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->filename(), std::string(120, 'a'));
}

TEST(Naming, NextFreeRequestPath) {
    TempFolder root;
    EXPECT_EQ(next_free_request_path(root.path(), "", "a", std::nullopt), fs::path("a.yaml"));
    root.write("a.yaml", "x");
    root.write("a-2.yaml", "x");
    fs::create_directory(root / "api");
    fs::create_directory(root / "api" / "b.yaml");  // a folder takes the name too
    EXPECT_EQ(next_free_request_path(root.path(), "", "a", std::nullopt), fs::path("a-3.yaml"));
    EXPECT_EQ(next_free_request_path(root.path(), "", "a", fs::path("a.yaml")), fs::path("a.yaml"));
    EXPECT_EQ(next_free_request_path(root.path(), "", "a", fs::path("a-2.yaml")), fs::path("a-2.yaml"));
    EXPECT_EQ(next_free_request_path(root.path(), "api", "b", std::nullopt), fs::path("api/b-2.yaml"));
    // A dangling link is a name in use.
    fs::create_symlink(root / "nowhere.yaml", root / "c.yaml");
    EXPECT_EQ(next_free_request_path(root.path(), "", "c", std::nullopt), fs::path("c-2.yaml"));
}

TEST(Naming, CreateUniqueFolder) {
    TempFolder parent;
    auto first = create_unique_folder(parent.path(), "  My API  ", "collection");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, parent / "my-api");
    parent.write("my-api-2", "a file takes the name as well");
    auto second = create_unique_folder(parent.path(), "my api", "collection");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, parent / "my-api-3");
    auto fallback = create_unique_folder(parent.path(), "!!!", "imported-collection");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, parent / "imported-collection");
    EXPECT_TRUE(fs::is_directory(*fallback));
    EXPECT_TRUE(fs::is_empty(*fallback));
    auto inner = create_unique_folder(parent.path(), "a -- b", "x");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->filename(), "a----b");

    auto missing = create_unique_folder(parent / "missing", "x", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "io_error");
    EXPECT_EQ(missing.error().message, "cannot access " + (parent / "missing" / "x").string());
    EXPECT_EQ(missing.error().detail, "No such file or directory (os error 2)");
}

// A collection made whole in a staging folder takes the first free name by a rename that never
// replaces anything: an existing folder (empty or not) or file keeps its name.
TEST(Naming, PublishUniqueFolder) {
    TempFolder parent;
    fs::create_directories(parent / "my-api");
    parent.write("my-api-2", "a file takes the name as well");
    auto made = create_staging_folder(parent.path());
    ASSERT_TRUE(made) << made.error().message;
    const fs::path staging = made->path;
    EXPECT_TRUE(staging.filename().native().starts_with(".import-"));
    parent.write(fs::relative(staging / "collection.yaml", parent.path()).string(), "name: My API\n");
    auto published = publish_unique_folder(staging, parent.path(), "My API", "imported-collection");
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(*published, parent / "my-api-3");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::is_regular_file(*published / "collection.yaml"));
    EXPECT_TRUE(fs::is_empty(parent / "my-api"));
}

// A staging folder comes marked and locked, so that no sweep takes it while its import writes;
// making one sweeps the leftovers of earlier imports beside it, however new, whose process has
// ended, leaving those another import still holds and every folder without the marker.
TEST(Naming, AStagingFolderIsHeldAndSweepsLeftoversBesideIt) {
    TempFolder parent;
    const fs::path left = parent / ".import-Qw3rTy";
    const fs::path held = parent / ".import-hElD42";
    const fs::path users = parent / ".import-Us3r01";       // the user's: no marker
    const fs::path backup = parent / ".import-backup";      // the user's: not even the name form
    const fs::path live = parent / ".import-L1veOn";        // marked by a process that still runs
    const fs::path cut_short = parent / ".kelvanore-staging-Ab12Cd";  // a creation cut short, empty
    for (const fs::path& folder : {left, held, users, backup, live}) {
        TempFolder::write_at(folder / "users" / "a.yaml", "name: a\n");
    }
    for (const fs::path& folder : {left, held}) kv::test::mark_staging_folder(folder);
    kv::test::mark_staging_folder(live, true);
    fs::create_directories(cut_short);
    const int other = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto made = create_staging_folder(parent.path());
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(kv::base::is_staged_name(made->path.filename().native(), ".import-"));
    EXPECT_TRUE(fs::is_regular_file(made->path / ".kelvanore-staged"));
    EXPECT_TRUE(is_staging_folder(made->path));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(cut_short));
    for (const fs::path& folder : {held, users, backup, live}) EXPECT_TRUE(fs::exists(folder / "users" / "a.yaml")) << folder;
    // Its own process lives: neither held nor let go does a sweep take it.
    remove_stale_staging_folders(parent.path(), std::chrono::seconds::zero());
    EXPECT_TRUE(fs::is_directory(made->path));
    made->fd.reset();
    remove_stale_staging_folders(parent.path(), std::chrono::seconds::zero());
    EXPECT_TRUE(fs::is_directory(made->path));
    // Once its marker names an ended process, a sweep takes it when nobody holds it.
    fs::remove(made->path / ".kelvanore-staged");
    kv::test::mark_staging_folder(made->path);
    remove_stale_staging_folders(parent.path(), std::chrono::seconds::zero());
    EXPECT_FALSE(fs::exists(made->path));
    for (const fs::path& folder : {held, users, backup, live}) EXPECT_TRUE(fs::exists(folder / "users" / "a.yaml")) << folder;
    ::close(other);
    remove_stale_staging_folders(parent.path(), std::chrono::seconds::zero());
    EXPECT_FALSE(fs::exists(held));
    EXPECT_FALSE(is_staging_folder(users));
}

// A published folder keeps nothing of its staging; a folder that is a staging folder (in any
// spelling) or lies in a collection takes no import, and nothing is written there.
TEST(Naming, PublishStagedFolderChecksItsParentFirst) {
    TempFolder parent;
    auto write = [](const fs::path& staging) -> kv::base::Status {
        TempFolder::write_at(staging / "collection.yaml", "name: New\n");
        return {};
    };
    auto published = publish_staged_folder(parent.path(), "New", "imported-collection", write);
    ASSERT_TRUE(published) << published.error().message;
    EXPECT_EQ(*published, parent / "new");
    EXPECT_FALSE(fs::exists(*published / ".kelvanore-staged"));

    const fs::path staging = parent / ".import-Ab12Cd";
    kv::test::mark_staging_folder(staging, true);
    fs::create_symlink(staging, parent / "alias");
    TempFolder::write_at(parent / "col" / "collection.yaml", "name: Col\n");
    fs::create_directories(parent / "col" / "sub");
    const std::pair<fs::path, std::string> refused[] = {
        {staging, staging.string() + " is an import's staging folder"},
        {parent / "alias", (parent / "alias").string() + " is an import's staging folder"},
        {parent / ".import-Ab12Cd/../.import-Ab12Cd", (parent / ".import-Ab12Cd/../.import-Ab12Cd").string() +
                                                          " is an import's staging folder"},
        {parent / "col", (parent / "col").string() + " lies in the collection folder " + (parent / "col").string() +
                             "; choose a folder outside it"},
        {parent / "col" / "sub", (parent / "col" / "sub").string() + " lies in the collection folder " +
                                     (parent / "col").string() + "; choose a folder outside it"},
    };
    for (const auto& [target, message] : refused) {
        std::vector<fs::path> before;
        for (const auto& e : fs::recursive_directory_iterator(parent.path())) before.push_back(e.path());
        auto done = publish_staged_folder(target, "Other", "imported-collection", write);
        ASSERT_FALSE(done) << target;
        EXPECT_EQ(done.error().code, "invalid_path") << target;
        EXPECT_EQ(done.error().message, message);
        std::vector<fs::path> after;
        for (const auto& e : fs::recursive_directory_iterator(parent.path())) after.push_back(e.path());
        EXPECT_EQ(after, before) << target;
    }
    // The user's folder of a staging folder's name takes an import like any other.
    fs::create_directories(parent / ".import-Us3r01");
    EXPECT_TRUE(publish_staged_folder(parent / ".import-Us3r01", "Other", "imported-collection", write));
}

namespace {

// The files below `folder`, relative, with their contents.
std::map<std::string, std::string> naming_files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = kv::test::read_text(e.path());
    }
    return out;
}

// A collection as the roads below write it: collection.yaml, an environment and requests in
// folders three deep.
std::map<std::string, std::string> naming_collection() {
    std::map<std::string, std::string> files{{"collection.yaml", "name: Half\n"}, {"environments/dev.yaml", "name: Dev\n"}};
    for (int i = 0; i < 6; ++i) {
        files["f" + std::to_string(i % 3) + "/s/r" + std::to_string(i) + ".yaml"] = "name: r" + std::to_string(i) + "\n";
    }
    return files;
}

void naming_write_all(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) TempFolder::write_at(folder / path, text);
}

}  // namespace

// Each road that makes, publishes or removes a staged folder, killed at each change it makes to
// the file system in turn: nothing it left is listed as a collection or opens, a folder under a
// name of its own is whole, the user's folders of the program's name forms keep everything, and
// the next sweep (a later start, or the next import there) ends whatever is left.
TEST(Naming, StagedRoadsKilledAtAnyPointListNothingHalfMadeAndTheNextSweepEndsThem) {
    const std::map<std::string, std::string> collection = naming_collection();
    struct Road {
        const char* what;
        std::function<void(const fs::path& parent)> before;  // what stands there first
        std::function<void(const fs::path& parent)> body;    // the road, in the killed child
        std::string published;                               // the name the road publishes, if any
    };
    const Road roads[] = {
        {"the sweep of a leftover",
         [&](const fs::path& parent) {
             const fs::path left = parent / ".import-Qw3rTy";
             naming_write_all(left, collection);
             kv::test::mark_staging_folder(left);
             fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(2));
         },
         [](const fs::path& parent) { remove_stale_staging_folders(parent); }, ""},
        {"an import's publish", nullptr,
         [&](const fs::path& parent) {
             (void)publish_staged_folder(parent, "Half", "imported-collection", [&](const fs::path& staging) {
                 naming_write_all(staging, collection);
                 return kv::base::Status{};
             });
         },
         "half"},
        {"an import that fails after writing", nullptr,
         [&](const fs::path& parent) {
             (void)publish_staged_folder(parent, "Half", "imported-collection", [&](const fs::path& staging) {
                 naming_write_all(staging, collection);
                 return kv::base::Status(std::unexpect, kv::base::app_error_new("io_error", "full"));
             });
         },
         ""},
        {"a folder staged and filled in steps, then published", nullptr,
         [&](const fs::path& parent) {
             auto staged = stage_new_folder(parent, "Half", "workspace");
             if (!staged) return;
             naming_write_all(staged->folder, collection);
             (void)publish_new_folder(*staged, parent);
         },
         "half"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // The user's: a collection, and folders of the program's name forms without its marker.
        const std::map<std::string, std::string> users = {
            {"col/collection.yaml", "name: Col\n"}, {"col/r.yaml", "name: r\n"},
            {".import-Us3r01/collection.yaml", "name: Mine\n"}, {".kelvanore-removing-Us3r02/mine.txt", "mine\n"},
            {".kelvanore-staging-Us3r03/mine.txt", "mine\n"}};
        const std::set<std::string> user_entries = {"col", ".import-Us3r01", ".kelvanore-removing-Us3r02",
                                                    ".kelvanore-staging-Us3r03"};
        const auto prepare = [&](const TempFolder& parent) {
            naming_write_all(parent.path(), users);
            if (road.before) road.before(parent.path());
        };
        int changes = 0;
        {
            TempFolder parent;
            prepare(parent);
            const kv::test::ChangeRun whole = kv::test::run_and_kill_at_change([&] { road.body(parent.path()); }, 0);
            ASSERT_FALSE(whole.killed);
            changes = whole.changes;
        }
        ASSERT_GT(changes, 3);
        for (int nth = 1; nth <= changes; ++nth) {
            SCOPED_TRACE("killed at change " + std::to_string(nth) + " of " + std::to_string(changes));
            TempFolder parent;
            prepare(parent);
            ASSERT_TRUE(kv::test::run_and_kill_at_change([&] { road.body(parent.path()); }, nth).killed);
            for (const auto& e : fs::directory_iterator(parent.path())) {
                const std::string name = e.path().filename().string();
                if (user_entries.count(name)) continue;
                if (name == road.published) {
                    // Whole, with at most the marker of its staging left in it.
                    auto files = naming_files_below(e.path());
                    files.erase(".kelvanore-staged");
                    EXPECT_EQ(files, collection) << name << " is published half made";
                    continue;
                }
                EXPECT_TRUE(is_staging_folder_name(name)) << name;
                EXPECT_TRUE(is_staging_folder(e.path()) || fs::is_empty(e.path()))
                    << name << " holds " << naming_files_below(e.path()).size() << " files without the marker";
                EXPECT_TRUE(lies_in_staging_folder(e.path() / "f0") || fs::is_empty(e.path())) << name;
                fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
            }
            auto listed = list_collection_folders(parent.path());
            ASSERT_TRUE(listed) << listed.error().message;
            std::set<std::string> names;
            for (const fs::path& folder : *listed) names.insert(folder.filename().string());
            names.erase(road.published);
            EXPECT_EQ(names, (std::set<std::string>{"col", ".import-Us3r01"}));
            // The next start's sweep leaves the user's entries and what was published.
            remove_stale_staging_folders(parent.path());
            std::set<std::string> left;
            for (const auto& e : fs::directory_iterator(parent.path())) left.insert(e.path().filename().string());
            left.erase(road.published);
            EXPECT_EQ(left, user_entries);
            for (const auto& [path, text] : users) EXPECT_EQ(kv::test::read_text(parent / path), text) << path;
        }
    }
}

// Sweeps of several program instances racing over one leftover (each its own descriptors, as
// another process has): one of them removes it, the others leave it alone meanwhile, and a
// listing made all along never shows it as a collection.
TEST(Naming, RacingSweepsRemoveALeftoverWhileNoListingShowsIt) {
    const std::map<std::string, std::string> collection = naming_collection();
    for (int round = 0; round < 20; ++round) {
        TempFolder parent;
        naming_write_all(parent / "col", {{"collection.yaml", "name: Col\n"}});
        const fs::path left = parent / ".import-Qw3rTy";
        naming_write_all(left, collection);
        kv::test::mark_staging_folder(left);
        std::atomic<int> sweeping{4};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                remove_stale_staging_folders(parent.path(), std::chrono::seconds::zero());
                --sweeping;
            });
        }
        threads.emplace_back([&] {
            do {
                auto listed = list_collection_folders(parent.path());
                if (!listed || listed->size() != 1 || listed->front().filename() != "col") ++wrong;
            } while (sweeping > 0);
        });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        EXPECT_EQ(kv::test::names_in(parent.path()), std::vector<std::string>{"col"}) << "round " << round;
    }
}
