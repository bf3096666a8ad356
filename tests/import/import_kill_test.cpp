// Imports of the real program killed with SIGKILL half way, at states seen from outside: what is
// left is never a collection or workspace half made, nothing lists or opens what a killed import
// left, and the next start (or the next import into that folder) sweeps it. The kills come when
// the staging folder appears under its name, which it has only with the program's marker in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kill_at.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::KillPoint;
using kv::test::Sandbox;
using kv::test::write_file;

namespace {

// A native collection export of `requests` requests, a hundred to a folder.
json collection_export(const std::string& name, int requests) {
    // Starts as an explicit array so that zero requests would still export [] rather than null.
    json entries = json::array();
    for (int i = 0; i < requests; ++i) {
        json request = {{"name", "r" + std::to_string(i)}, {"method", "GET"},
                        {"url", "https://api.test/items/" + std::to_string(i)},
                        {"headers", json::object()}, {"auth", nullptr}, {"params", json::object()},
                        {"body", nullptr}, {"examples", json::array()}};
        // Integer division picks the folder: request 250 goes to f2/r250.yaml, and 4000 requests
        // fill f0 to f39.
        entries.push_back({{"path", "f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"},
                           {"request", std::move(request)}});
    }
    // The extra braces around the environment matter: without them json::array would hold two
    // name/value pairs instead of one object.
    return {{"format", "kelvanore.collection"}, {"version", 1},
            {"meta", {{"name", name}, {"variables", json::object()}, {"auth", nullptr}}},
            {"requests", std::move(entries)}, {"environments", json::array({{{"name", "Dev"}, {"variables", json::object()}}})}};
}

// A staging name is the 8 characters of ".import-" plus exactly six letters or digits, 14 in all,
// so ".import-a1B2c3" matches and ".import-notes" does not. The cast to unsigned char is needed
// because isalnum is undefined for negative char values.
bool is_staging_name(const std::string& name) {
    if (name.size() != 14 || !name.starts_with(".import-")) return false;
    return std::all_of(name.begin() + 8, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Direct children only, sorted because directory_iterator promises no order and the last test
// compares the result with an exact list. Throws if the folder does not exist.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t yaml_files_below(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file() && e.path().extension() == ".yaml") ++n;
    }
    return n;
}

// A collection folder as the import makes it whole: collection.yaml, every request, the one
// environment.
bool whole_collection(const fs::path& folder, int requests) {
    // The count is exact: 4000 requests need 4002 .yaml files, so one missing file fails it and so
    // does one too many. Files with another extension do not count.
    return fs::is_regular_file(folder / "collection.yaml") &&
           yaml_files_below(folder) == static_cast<std::size_t>(requests) + 2;
}

// The staging folders left in `folder`; every other entry not in `before` must be `whole`.
template <class Whole>
std::vector<fs::path> leftovers_checked(const fs::path& folder, const std::vector<fs::path>& before, Whole whole) {
    std::vector<fs::path> staged;
    for (const fs::path& entry : entries_of(folder)) {
        // Matched by full path, so `before` has to be listed from the same `folder` spelling.
        if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
        if (is_staging_name(entry.filename().string())) {
            staged.push_back(entry);
        } else {
            // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions
            // returning void; the remaining entries are still checked after a failure.
            EXPECT_TRUE(whole(entry)) << entry << " is published half made";
        }
    }
    return staged;
}

json reply_of(const kv::test::ProgramResult& result) { return json::parse(result.out); }

// What a killed import left: no listing shows it, nothing opens it or saves into it.
void expect_unusable(const Sandbox& box, const fs::path& workspace, const std::vector<fs::path>& staged) {
    // A failed ASSERT here leaves only this helper; the calling test carries on. With an empty
    // `staged` just the listing is checked.
    auto scan = box.invoke("workspace_scan", json{{"root", workspace.string()}}.dump());
    ASSERT_EQ(scan.exit_code, 0) << scan.out;
    for (const json& entry : reply_of(scan)) {
        EXPECT_FALSE(is_staging_name(fs::path(entry["root"].get<std::string>()).filename().string())) << entry;
    }
    for (const fs::path& folder : staged) {
        // The whole reply is compared, so code, null detail and message must all match, for
        // opening and for saving alike.
        const json refused = {{"code", "invalid_collection"}, {"detail", nullptr},
                              {"message", folder.string() + " is not a collection folder"}};
        auto open = box.invoke("collection_open", json{{"root", folder.string()}}.dump());
        EXPECT_EQ(open.exit_code, 1);
        EXPECT_EQ(reply_of(open), refused);
        const json request = {{"name", "Mine"}, {"method", "GET"}, {"url", "https://api.test/mine"},
                              {"headers", json::object()}, {"auth", nullptr}, {"params", json::object()},
                              {"body", nullptr}, {"examples", json::array()}};
        // The request is a complete one, so the refusal comes from the folder and not from the
        // request. The check after it makes sure that nothing was written before refusing.
        auto save = box.invoke("request_save",
                               json{{"root", folder.string()}, {"requestPath", "mine.yaml"}, {"request", request}}.dump());
        EXPECT_EQ(reply_of(save), refused);
        EXPECT_FALSE(fs::exists(folder / "mine.yaml"));
    }
}

// Sets each folder's own modification time two hours back, leaving the files inside as they are.
// Call it after the open and save attempts: an entry created in the folder would make its time
// recent again.
void import_kill_age(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
}

// One moment to kill at. Without `inside` the appearance of the staging folder is enough;
// otherwise the entry of that name must exist in it too.
struct KillCase {
    const char* when;
    std::optional<std::string> inside;
};

}  // namespace

TEST(KilledImports, ACollectionImportIsPublishedWholeOrNotAtAll) {
    constexpr int requests = 4000;
    const KillCase cases[] = {
        {"as soon as its folder appears", std::nullopt},
        {"once its collection.yaml is written", "collection.yaml"},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.when);
        // A new sandbox for each case, so leftovers of the first kill cannot be counted in the
        // second.
        Sandbox box;
        // This start has to come before the snapshot below: listing the root throws if it does not
        // exist yet, and whatever the start puts there must count as present before the import.
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        const fs::path root = box.default_root();
        const fs::path source = box.home() / "big.json";
        write_file(source, collection_export("Big Import", requests).dump());
        const std::vector<fs::path> before = entries_of(root);
        const json args = {{"sourcePath", source.string()}, {"root", root.string()}};
        auto run = kv::test::run_and_kill_at(KELVANORE_BINARY, {"invoke", "import_file", args.dump()}, box.env(),
                                             KillPoint{root, ".import-", c.inside});
        // An import that finished by itself would make the checks below pass without testing a
        // kill, hence the large request count.
        ASSERT_TRUE(run.killed) << "the import ended before " << c.when;
        // May be empty: the import can still publish its folder between the sighting and the kill,
        // and then that folder must be whole.
        const auto staged =
            leftovers_checked(root, before, [](const fs::path& folder) { return whole_collection(folder, requests); });
        expect_unusable(box, root, staged);
        // The next start sweeps what the import left in the workspace folder.
        import_kill_age(staged);
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        for (const fs::path& folder : staged) EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

TEST(KilledImports, AWorkspaceImportIsPublishedWholeOrNotAtAll) {
    constexpr int collections = 3;
    constexpr int requests = 1500;
    json exported = {{"format", "kelvanore.workspace"}, {"version", 1}, {"name", "Team"}, {"collections", json::array()}};
    // All three share the name "API", so their folders are told apart by number; the last is the
    // "api-3" that the second case waits for.
    for (int i = 0; i < collections; ++i) exported["collections"].push_back(collection_export("API", requests));
    const KillCase cases[] = {
        {"as soon as its folder appears", std::nullopt},
        {"once its third collection folder is made", "api-3"},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.when);
        Sandbox box;
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        // Read after the first start, so that only a change made by the import can differ from it.
        const std::string settings_before = kv::test::read_file(box.settings_file());
        const fs::path collections_root = box.default_root();
        const fs::path source = box.home() / "team.json";
        write_file(source, exported.dump());
        const std::vector<fs::path> before = entries_of(collections_root);
        auto run = kv::test::run_and_kill_at(KELVANORE_BINARY,
                                             {"invoke", "workspace_import", json{{"sourcePath", source.string()}}.dump()},
                                             box.env(), KillPoint{collections_root, ".import-", c.inside});
        ASSERT_TRUE(run.killed) << "the import ended before " << c.when;
        auto whole_workspace = [](const fs::path& folder) {
            const auto inside = entries_of(folder);
            // Exactly three entries, each with 1502 .yaml files; any stray file beside the
            // collections makes the workspace count as not whole.
            return inside.size() == collections && std::all_of(inside.begin(), inside.end(), [](const fs::path& f) {
                       return whole_collection(f, requests);
                   });
        };
        const auto staged = leftovers_checked(collections_root, before, whole_workspace);
        // A workspace joins the settings only once its folder is whole.
        const json settings = json::parse(kv::test::read_file(box.settings_file()));
        for (const json& workspace : settings["workspaces"]) {
            const fs::path folder = workspace["root"].get<std::string>();
            // The default workspace is in the settings without being imported, so it is not held
            // to the three collections.
            if (folder != collections_root) {
                EXPECT_TRUE(whole_workspace(folder)) << folder;
            }
        }
        // A staging folder still there means the import died before publishing, so the settings
        // must be unchanged to the byte. With none left, either state of the settings is accepted,
        // as long as each listed workspace is whole.
        if (!staged.empty()) {
            EXPECT_EQ(kv::test::read_file(box.settings_file()), settings_before);
        }
        // Passes no folders, so this checks the listing alone.
        expect_unusable(box, collections_root, {});
        import_kill_age(staged);
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        for (const fs::path& folder : staged) EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

// What a killed import left in a folder that is no workspace goes with the next import into it,
// and with the next start too: the start sweeps every folder that imports were made into.
TEST(KilledImports, TheNextImportIntoAFolderSweepsWhatAKilledOneLeftThere) {
    constexpr int requests = 4000;
    Sandbox box;
    ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
    const fs::path target = box.home() / "elsewhere";
    fs::create_directories(target);
    const fs::path source = box.home() / "big.json";
    write_file(source, collection_export("Big Import", requests).dump());
    const json args = {{"sourcePath", source.string()}, {"root", target.string()}};
    auto run = kv::test::run_and_kill_at(KELVANORE_BINARY, {"invoke", "import_file", args.dump()}, box.env(),
                                         KillPoint{target, ".import-", std::nullopt});
    ASSERT_TRUE(run.killed);
    // The target was created empty, so there is nothing to exclude and every entry in it comes
    // from the import.
    const auto staged =
        leftovers_checked(target, {}, [](const fs::path& folder) { return whole_collection(folder, requests); });
    // Stricter than the tests above: the kill must leave one staging folder, or there would be
    // nothing to sweep.
    ASSERT_EQ(staged.size(), 1u);
    import_kill_age(staged);
    ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
    // Empty also rules out a published collection beside the leftover.
    EXPECT_TRUE(entries_of(target).empty());
    // Killed again, and swept by the next import.
    run = kv::test::run_and_kill_at(KELVANORE_BINARY, {"invoke", "import_file", args.dump()}, box.env(),
                                    KillPoint{target, ".import-", std::nullopt});
    ASSERT_TRUE(run.killed);
    // Not backdated this time, so the leftover that the next import has to clear is only moments
    // old.
    ASSERT_EQ(leftovers_checked(target, {}, [](const fs::path& f) { return whole_collection(f, requests); }).size(), 1u);
    auto next = box.invoke("import_source",
                           json{{"source", collection_export("Small", 2).dump()}, {"root", target.string()}}.dump());
    ASSERT_EQ(next.exit_code, 0) << next.out;
    // One exact list proves both halves: the staging folder is gone, and the new collection is the
    // only entry.
    EXPECT_EQ(entries_of(target), std::vector<fs::path>{target / "small"});
    // Two requests, so four .yaml files: the sweep took nothing from the import that ran it.
    EXPECT_TRUE(whole_collection(target / "small", 2));
}
