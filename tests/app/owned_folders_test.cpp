// What the program takes for its own among the user's folders: only the staging folders that
// carry its marker. Every other folder, whatever its name, is the user's: the start-up and the
// imports never sweep it, the listings and loads show it, and the commands take it. A marked
// staging folder, in any spelling, is refused as a collection, a workspace and an import's
// target before anything is written; so is a target inside a collection.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/in_process.hpp"
#include "support/program.hpp"
#include "support/staged_folders.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

json request_json(const std::string& name) { return {{"name", name}, {"method", "GET"}, {"url", "http://x"}}; }

std::vector<std::string> request_paths(const json& collection) {
    std::vector<std::string> paths;
    for (const json& entry : collection.at("requests")) paths.push_back(entry.at("path"));
    return paths;
}

// Every entry below `folder`, with the contents of its files: what a step must leave as it was.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string line = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            line += " -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            line += " = " + read_file(it->path());
        }
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void age(const fs::path& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

json native_export(const std::string& name, const std::string& body = "") {
    json request = request_json("r");
    if (!body.empty()) request["body"] = {{"type", "raw"}, {"content", body}};
    return {{"format", "kelvanore.collection"},
            {"version", 1},
            {"meta", {{"name", name}, {"variables", json::object()}, {"auth", nullptr}}},
            {"requests", json::array({{{"path", "r.yaml"}, {"request", request}}})},
            {"environments", json::array()}};
}

}  // namespace

// The user's folders named like staging folders outlive the start-up sweep and every import,
// in a workspace and in any other target; the leftovers of an ended import (marked, aged) go,
// and so do those in a folder that is no workspace, once an import has been made into it.
TEST(OwnedFolders, OnlyMarkedLeftoversOfEndedImportsAreSwept) {
    kv::test::Sandbox box;
    ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
    const fs::path ws = box.default_root();
    const fs::path other = box.home() / "T" / "other";
    fs::create_directories(other);
    const json imported = {{"source", native_export("First").dump()}, {"root", other.string()}};
    ASSERT_EQ(box.invoke("import_source", imported.dump()).exit_code, 0);

    for (const fs::path& folder : {ws, other}) {
        for (const char* name : {".import-backup", ".import-2024q1", ".import-Us3r01"}) {
            write_file(folder / name / "precious.txt", "mine");
            age(folder / name, std::chrono::hours(24 * 7));
        }
        kv::test::mark_staging_folder(folder / ".import-Dead01");
        write_file(folder / ".import-Dead01" / "collection.yaml", "name: Half\n");
        age(folder / ".import-Dead01", std::chrono::hours(2));
    }
    const auto user_tree = [&](const fs::path& folder) {
        std::vector<std::string> tree = tree_of(folder);
        std::erase_if(tree, [](const std::string& line) { return line.starts_with(".import-Dead01"); });
        return tree;
    };
    const auto ws_before = user_tree(ws);
    const auto other_before = user_tree(other);

    ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
    EXPECT_EQ(tree_of(ws), ws_before);
    EXPECT_EQ(tree_of(other), other_before);

    // An import sweeps its target's ended leftovers of any age, and nothing of the user's.
    for (const fs::path& folder : {ws, other}) kv::test::mark_staging_folder(folder / ".import-Dead02");
    for (const fs::path& folder : {ws, other}) {
        const json args = {{"source", native_export("Second").dump()}, {"root", folder.string()}};
        auto run = box.invoke("import_source", args.dump());
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_FALSE(fs::exists(folder / ".import-Dead02"));
        for (const char* name : {".import-backup", ".import-2024q1", ".import-Us3r01"}) {
            EXPECT_EQ(read_file(folder / name / "precious.txt"), "mine") << folder / name;
        }
    }
}

// Requests saved in the user's folders of such names are listed like any other; the user's
// folder takes imports, saves and scans like any folder.
TEST(OwnedFolders, TheUsersFoldersOfStagingNamesAreListedAndWalked) {
    InProcess app;
    const fs::path ws = app.collections();
    auto created = app.call("collection_create", {{"root", ws.string()}, {"name", "Api"}});
    ASSERT_TRUE(created.ok) << created.value;
    const fs::path root = created.value.at("root").get<std::string>();
    json last;
    for (const char* path : {".import-backup/x.yaml", "sub/.import-Ab12Cd/z.yaml", ".hidden/y.yaml"}) {
        auto saved = app.call("request_save", {{"root", root.string()}, {"requestPath", path}, {"request", request_json(path)}});
        ASSERT_TRUE(saved.ok) << saved.value;
        last = saved.value;
    }
    const std::vector<std::string> listed = {".hidden/y.yaml", ".import-backup/x.yaml", "sub/.import-Ab12Cd/z.yaml"};
    EXPECT_EQ(request_paths(last), listed);
    auto opened = app.call("collection_open", {{"root", root.string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(request_paths(opened.value), listed);

    // A collection in the user's folder of a staging name is listed, opened and imported into.
    write_file(ws / ".import-Us3r01" / "collection.yaml", "name: Mine\n");
    auto scan = app.call("workspace_scan", {{"root", ws.string()}});
    ASSERT_TRUE(scan.ok) << scan.value;
    std::vector<std::string> names;
    for (const json& entry : scan.value) names.push_back(entry.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Api", "Mine"}));
    fs::create_directories(ws / ".import-2024q1");
    auto imported = app.call("import_source", {{"source", native_export("In").dump()}, {"root", (ws / ".import-2024q1").string()}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_TRUE(fs::is_regular_file(ws / ".import-2024q1" / "in" / "collection.yaml"));
}

// A marked staging folder, however it is spelt, takes no import or new collection, is no
// workspace and lists nothing; a folder in a collection takes no import or new collection. Nothing is written, the collection around
// still opens.
TEST(OwnedFolders, StagingFoldersAndCollectionsAreRefusedAsTargetsBeforeAnythingIsWritten) {
    InProcess app;
    const fs::path ws = app.collections();
    const fs::path staging = ws / ".import-Ab12Cd";
    kv::test::mark_staging_folder(staging, true);  // an import of this process still at work
    write_file(staging / "inner" / "collection.yaml", "name: Inner\n");
    fs::create_symlink(staging, ws / "alias");
    auto created = app.call("collection_create", {{"root", ws.string()}, {"name", "Api"}});
    ASSERT_TRUE(created.ok) << created.value;
    const fs::path api = created.value.at("root").get<std::string>();
    fs::create_directories(api / "sub");
    const fs::path source = app.home() / "export.json";
    write_file(source, native_export("New").dump());
    const auto before = tree_of(app.home());
    const auto settings_before = read_file(app.settings_file());

    const std::string staged_text = " is an import's staging folder";
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {staging, staging.string() + staged_text},
        {ws / "alias", staging.string() + staged_text},
        {ws / ".import-Ab12Cd/../.import-Ab12Cd", staging.string() + staged_text},
        {api, api.string() + " lies in the collection folder " + api.string() + "; choose a folder outside it"},
        {api / "sub", (api / "sub").string() + " lies in the collection folder " + api.string() +
                          "; choose a folder outside it"},
    };
    for (const auto& [target, message] : refused) {
        const json expected = kv::test::app_error("invalid_path", message);
        auto from_file = app.call("import_file", {{"sourcePath", source.string()}, {"root", target.string()}});
        EXPECT_FALSE(from_file.ok) << target;
        EXPECT_EQ(from_file.value, expected);
        auto from_text = app.call("import_source", {{"source", read_file(source)}, {"root", target.string()}});
        EXPECT_FALSE(from_text.ok) << target;
        EXPECT_EQ(from_text.value, expected);
        auto made = app.call("collection_create", {{"root", target.string()}, {"name", "New"}});
        EXPECT_FALSE(made.ok) << target;
        EXPECT_EQ(made.value, expected);
        if (!message.ends_with(staged_text)) continue;
        auto added = app.call("workspace_add", {{"name", "W"}, {"root", target.string()}});
        EXPECT_FALSE(added.ok) << target;
        EXPECT_EQ(added.value, expected);
        auto scan = app.call("workspace_scan", {{"root", target.string()}});
        EXPECT_FALSE(scan.ok) << target;
        EXPECT_EQ(scan.value, expected);
    }
    EXPECT_EQ(tree_of(app.home()), before);
    EXPECT_EQ(read_file(app.settings_file()), settings_before);
    auto opened = app.call("collection_open", {{"root", api.string()}});
    EXPECT_TRUE(opened.ok) << opened.value;
    // The workspace's listing does not reach into the staging folder through the link.
    auto scan = app.call("workspace_scan", {{"root", ws.string()}});
    ASSERT_TRUE(scan.ok) << scan.value;
    ASSERT_EQ(scan.value.size(), 1u) << scan.value;
    EXPECT_EQ(scan.value[0].at("name"), "Api");
}
