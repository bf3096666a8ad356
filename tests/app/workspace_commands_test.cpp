// The settings and workspace commands through the real command table, in process, on real
// temporary folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings_edit.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "settings/settings_json.hpp"
#include "shell/call.hpp"
#include "support/in_process.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::app_error;
using kv::test::InProcess;
using kv::test::read_file;
using kv::test::write_file;

namespace {

std::string text(const fs::path& p) { return p.string(); }

// The settings as the last reply shows them, and the same read back from settings.json.
void expect_saved(InProcess& app, const kv::test::Reply& reply) {
    // ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
    ASSERT_TRUE(reply.ok) << reply.value;
    // Both sides are compared as JSON values, so the layout of the file does not matter. The reply
    // has to be the complete settings, not a part of them.
    EXPECT_EQ(json::parse(read_file(app.settings_file())), reply.value);
}

std::vector<std::string> workspace_names(const json& settings) {
    std::vector<std::string> names;
    for (const json& w : settings.at("workspaces")) names.push_back(w.at("name"));
    return names;
}

// Adds workspaces at new folders below the home folder; returns their roots.
std::vector<std::string> add_folders(InProcess& app, const std::vector<std::string>& names) {
    // Each add makes its workspace the active one, so the last name given is active when this
    // returns.
    std::vector<std::string> roots;
    for (const std::string& name : names) {
        // The folder has to exist first, because workspace_add refuses a root that is missing.
        fs::create_directories(app.home() / name);
        auto reply = app.call("workspace_add", {{"name", name}, {"root", text(app.home() / name)}});
        EXPECT_TRUE(reply.ok) << reply.value;
        roots.push_back(text(app.home() / name));
    }
    return roots;
}

// Holds the only file thread of `runtime` until `gate` opens; `started` is set once it holds it.
kv::base::Task<void> hold_file_thread(kv::base::Runtime& runtime, std::promise<void>* started,
                                      std::shared_future<void> gate) {
    // The gate is captured by value, so the job has its own handle on it. `started` is a plain
    // pointer, and its promise must live until the job has run.
    auto hold = [started, gate] {
        started->set_value();
        gate.wait();
    };
    // While the job waits at the gate, further file jobs on a runtime with one file thread queue
    // up behind it.
    co_await runtime.run_blocking(kv::base::Work::file, std::move(hold));
}

// Starts workspace_add on `runtime` through the command table; the settings of its reply, or its
// error, go to `out`.
void add_workspace(kv::base::Runtime& runtime, InProcess& app, std::string name,
                   std::promise<kv::base::Result<kv::settings::AppSettings>>* out) {
    // Static, so the table outlives this function, which returns before the command has finished.
    static const kv::commands::CommandTable table = kv::commands::make_command_table(false);
    kv::shell::Call call;
    call.command = "workspace_add";
    // No root is given, so the command has to make a folder in the collections folder.
    call.payload = json{{"name", std::move(name)}};
    call.app = app.handle();
    // Every way to fail ends here and fulfils `out`. A promise takes one value only, so each path
    // through the responder must set it exactly once.
    const auto failed = [out](std::string code, std::string message) {
        out->set_value(std::unexpected(kv::base::AppError{std::move(code), std::move(message), std::nullopt}));
    };
    call.reply = kv::shell::Responder(
        [out, failed](std::string t) {
            auto settings = kv::settings::app_settings_from_value(json::parse(t));
            // Settings that cannot be read become an error as well. Without this the promise would
            // stay empty and the test would wait for it forever.
            if (!settings) return failed("unreadable_reply", settings.error());
            out->set_value(std::move(*settings));
        },
        [failed](std::string t) {
            const json e = json::parse(t);
            // Only the code and the message are carried over, and the detail is dropped.
            failed(e.at("code").get<std::string>(), e.at("message").get<std::string>());
        });
    ASSERT_TRUE(kv::commands::dispatch_command(runtime, table, call));
}

// On a runtime with a single io thread this runs after the tasks spawned before it have reached
// their first wait, so `reached` tells that they have got that far.
kv::base::Task<void> mark(std::promise<void>* reached) {
    reached->set_value();
    co_return;
}

}  // namespace

TEST(WorkspaceAdd, WithoutAFolderMakesANumberedFolderInTheCollectionsFolder) {
    InProcess app;
    struct Case {
        json args;
        std::string name;
        std::string folder;
    };
    // The cases share one app, so their order matters: the second "My API" finds my-api taken and
    // gets my-api-2. "!!!" has nothing that can go into a folder name and falls back to
    // "workspace". A root that is null, empty or blank counts as not given, and a no-break space
    // is trimmed from the name like a tab.
    const std::vector<Case> cases = {
        {{{"name", "My API"}}, "My API", "my-api"},
        {{{"name", "  My API\t"}, {"root", nullptr}}, "My API", "my-api-2"},
        {{{"name", "!!!"}, {"root", ""}}, "!!!", "workspace"},
        {{{"name", "\u00a0!!!"}, {"root", "   "}}, "!!!", "workspace-2"},
    };
    // Starts at 1 for the Personal workspace that a new app already has.
    std::size_t count = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = app.call("workspace_add", c.args);
        expect_saved(app, reply);
        const std::string root = text(app.collections() / c.folder);
        EXPECT_TRUE(fs::is_directory(root));
        ASSERT_EQ(reply.value.at("workspaces").size(), ++count);
        EXPECT_EQ(reply.value["workspaces"].back(), json({{"name", c.name}, {"root", root}}));
        EXPECT_EQ(reply.value.at("activeWorkspaceRoot"), root);
    }
}

// The collections folder moves while the add waits for its file job: the workspace is made in
// the folder that the reply shows, and nothing is left in the old one.
TEST(WorkspaceAdd, WithoutAFolderFollowsACollectionsFolderThatMovesMeanwhile) {
    InProcess app;
    fs::create_directories(app.home() / "moved");
    const std::string moved = text(app.home() / "moved");
    // One io thread, so that tasks run in the order in which they are started, and one file thread.
    kv::base::Runtime runtime(1, 1);
    std::promise<void> gate;
    std::promise<void> holding;
    // The file thread must be taken before the add starts, or the add's own file job could run at
    // once. That is why the test waits for `holding` first.
    runtime.spawn(hold_file_thread(runtime, &holding, gate.get_future().share()));
    holding.get_future().wait();
    std::promise<kv::base::Result<kv::settings::AppSettings>> added;
    add_workspace(runtime, app, "Team", &added);
    // Runs once the add has started and waits for its file job.
    std::promise<void> waiting;
    runtime.spawn(mark(&waiting));
    waiting.get_future().wait();

    // The lock is a temporary that lasts to the end of this statement, so it is free again before
    // the gate opens and the add goes on.
    kv::app::set_collections_root(*app.state().settings->lock(), moved);
    // Only from here can the add's file job run, by which time the collections folder has already
    // moved.
    gate.set_value();
    auto reply = added.get_future().get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->collections_root, moved);
    EXPECT_EQ(reply->active_workspace_root, text(app.home() / "moved" / "team"));
    // The new entry and the active root must name the same folder, both below the new collections
    // folder.
    EXPECT_EQ(reply->workspaces.back().root, reply->active_workspace_root);
    EXPECT_TRUE(fs::is_directory(app.home() / "moved" / "team"));
    EXPECT_FALSE(fs::exists(app.collections() / "team"));
}

// A workspace import writes a whole folder before the edit: when the collections folder moves
// while it is written, the written folder goes with its content and the workspace is written
// again in the folder that the reply shows.
TEST(WorkspaceAdd, AFolderWrittenWhileTheCollectionsFolderMovesIsWrittenAgainThere) {
    InProcess app;
    fs::create_directories(app.home() / "moved");
    const std::string moved = text(app.home() / "moved");
    std::vector<fs::path> made;
    // Stands in for the import's writer. It gets the folder to write into and returns the one it
    // made, with a file two levels down, so that taking it away again means removing a whole tree.
    auto make = [&](const fs::path& parent) -> kv::base::Result<fs::path> {
        fs::path folder = parent / "team";
        fs::create_directories(folder / "orders");
        write_file(folder / "orders" / "collection.yaml", "name: Orders\n");
        // Each call is recorded, so the test can tell how often the folder was written and where.
        made.push_back(folder);
        // The first write is overtaken by a change of the collections folder.
        if (made.size() == 1) kv::app::set_collections_root(*app.state().settings->lock(), moved);
        return folder;
    };
    // The edit proper: it gets the settings and the root that was settled on, and makes that root
    // active.
    auto add = [](kv::settings::AppSettings& settings, std::string root) {
        settings.workspaces.push_back(kv::settings::WorkspaceConfig{"Team", root, std::nullopt});
        settings.active_workspace_root = std::move(root);
    };
    kv::base::Runtime runtime(1, 1);
    std::promise<kv::base::Result<kv::settings::AppSettings>> added;
    // The captures live in the lambda object and not in the coroutine, so `run` must exist until
    // the coroutine has used them. Waiting for `added` below keeps it in scope that long.
    auto run = [&]() -> kv::base::Task<void> {
        added.set_value(co_await kv::app::add_workspace_in_collections_root(runtime, app.state(), make, add));
    };
    runtime.spawn(run());
    auto reply = added.get_future().get();
    ASSERT_TRUE(reply) << reply.error().message;
    // Exactly two writes: the one that was overtaken and the one that counts.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1], fs::path(moved) / "team");
    EXPECT_EQ(reply->collections_root, moved);
    EXPECT_EQ(reply->workspaces.back().root, text(made[1]));
    EXPECT_EQ(reply->active_workspace_root, text(made[1]));
    // The first folder had content, so it must have been removed along with everything in it.
    EXPECT_FALSE(fs::exists(made[0]));
    EXPECT_TRUE(fs::exists(made[1] / "orders" / "collection.yaml"));
    // The file must show the second folder as well, and not just the reply.
    EXPECT_EQ(json::parse(read_file(app.settings_file())).at("activeWorkspaceRoot"), text(made[1]));
}

TEST(WorkspaceAdd, AListedFolderIsRenamedInPlaceAndKeepsItsSync) {
    InProcess app;
    fs::create_directories(app.home() / "team");
    const std::string root = text(app.home() / "team");
    // Put straight into the shared settings, to have a listed workspace with a sync before the
    // command runs.
    app.state().settings->lock()->workspaces.push_back(
        {"Team", root, kv::settings::SyncConfigDto{kv::settings::AutoMode::pull, kv::settings::GitRemote{}}});

    // The root is already in the list, so the add renames that entry instead of making a second
    // one. The name is trimmed on the way.
    auto reply = app.call("workspace_add", {{"name", " Team B "}, {"root", root}});
    expect_saved(app, reply);
    EXPECT_EQ(workspace_names(reply.value), (std::vector<std::string>{"Personal", "Team B"}));
    // The whole entry is compared, so the sync must come through unchanged. The empty GitRemote
    // shows up as nothing more than its kind.
    EXPECT_EQ(reply.value["workspaces"][1], json::parse(R"({"name":"Team B","root":")" + root +
                                                        R"(","sync":{"auto":"pull","kind":"git"}})"));
    EXPECT_EQ(reply.value.at("activeWorkspaceRoot"), root);
}

TEST(WorkspaceAdd, Failures) {
    InProcess app;
    write_file(app.home() / "file", "x");
    // Compared again after the cases, so a refused add may not change the settings file in any
    // way.
    const std::string before = read_file(app.settings_file());
    struct Case {
        json args;
        json error;
    };
    // The ideographic space U+3000 is trimmed too, which leaves the first name empty. A root is
    // not trimmed: with a space in front it no longer starts with a slash and so is not absolute.
    const std::vector<Case> cases = {
        {{{"name", " \u3000 "}, {"root", text(app.home())}},
         app_error("invalid_workspace", "workspace name is required")},
        {{{"name", "W"}, {"root", " " + text(app.home())}}, app_error("invalid_path", "path must be absolute")},
        {{{"name", "W"}, {"root", text(app.home() / "missing")}},
         app_error("io_error", "cannot access " + text(app.home() / "missing"), "No such file or directory (os error 2)")},
        {{{"name", "W"}, {"root", text(app.home() / "file")}},
         app_error("invalid_path", text(app.home() / "file") + " is not a directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = app.call("workspace_add", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
    EXPECT_EQ(read_file(app.settings_file()), before);
    // Nor may a refused add leave a folder behind in the collections folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.collections()), fs::directory_iterator()), 0);

    // A collections folder that has gone away fails the add without a folder.
    fs::remove_all(app.collections());
    // The collections folder is not made again. The error names it, although the caller gave no
    // path.
    auto gone = app.call("workspace_add", {{"name", "W"}});
    EXPECT_EQ(gone.value, app_error("io_error", "cannot access " + text(app.collections()), "No such file or directory (os error 2)"));
}

TEST(WorkspaceRemove, RefusesToEmptyTheListAndRepairsTheActiveRoot) {
    InProcess app;
    const std::string personal = text(app.collections());
    const std::string unlisted = text(app.home() / "nowhere");

    // With one workspace the count is checked before the root is looked up.
    for (const std::string& root : {personal, unlisted}) {
        // The listed and the unlisted root get the same error, which shows that the count comes
        // first.
        auto reply = app.call("workspace_remove", {{"root", root}});
        EXPECT_EQ(reply.value, app_error("invalid_workspace", "at least one workspace is required")) << root;
    }

    const auto roots = add_folders(app, {"a", "b"});  // "b" is active now
    const std::string before = read_file(app.settings_file());
    // With three workspaces the count no longer stands in the way, so the unknown root itself is
    // reported.
    EXPECT_EQ(app.call("workspace_remove", {{"root", unlisted}}).value,
              app_error("workspace_not_found", "workspace not found"));
    EXPECT_EQ(read_file(app.settings_file()), before);

    auto other = app.call("workspace_remove", {{"root", roots[0]}});
    expect_saved(app, other);
    EXPECT_EQ(workspace_names(other.value), (std::vector<std::string>{"Personal", "b"}));
    // Removing a workspace that is not active leaves the active root alone.
    EXPECT_EQ(other.value.at("activeWorkspaceRoot"), roots[1]);

    auto active = app.call("workspace_remove", {{"root", roots[1]}});
    expect_saved(app, active);
    EXPECT_EQ(workspace_names(active.value), (std::vector<std::string>{"Personal"}));
    // Removing the active one moves the active root to a workspace that is still listed, here
    // Personal.
    EXPECT_EQ(active.value.at("activeWorkspaceRoot"), personal);
    // Only the entries leave the settings. The folders stay on disk.
    EXPECT_TRUE(fs::is_directory(roots[0]));
    EXPECT_TRUE(fs::is_directory(roots[1]));

    // Two entries sharing the one root: removing them both would leave nothing.
    {
        // The block ends the lock before the next call, which needs the settings itself.
        auto settings = app.state().settings->lock();
        settings->workspaces.push_back({"Twin", personal, std::nullopt});
    }
    // Removal goes by root and would drop both entries, so having two in the list is not enough to
    // allow it.
    EXPECT_EQ(app.call("workspace_remove", {{"root", personal}}).value,
              app_error("invalid_workspace", "at least one workspace is required"));
}

TEST(WorkspaceRoots, AreMatchedAsExactText) {
    InProcess app;
    const auto roots = add_folders(app, {"Team"});
    const std::string before = read_file(app.settings_file());
    // "team" differs in case. The others lead to the listed folder but are spelled differently,
    // and joining "." to a path keeps it in the text. None may match, since roots are compared
    // without cleaning them up.
    const std::vector<std::string> variants = {roots[0] + "/", text(app.home() / "team"),
                                               text(app.home()) + "//Team", text(app.home() / "." / "Team")};
    for (const std::string& variant : variants) {
        SCOPED_TRACE(variant);
        const json not_found = app_error("workspace_not_found", "workspace not found");
        EXPECT_EQ(app.call("workspace_select", {{"root", variant}}).value, not_found);
        EXPECT_EQ(app.call("workspace_rename", {{"root", variant}, {"name", "X"}}).value, not_found);
        EXPECT_EQ(app.call("workspace_remove", {{"root", variant}}).value, not_found);
    }
    EXPECT_EQ(read_file(app.settings_file()), before);
}

TEST(WorkspaceRenameAndSelect, ChangeOnlyTheirField) {
    InProcess app;
    const std::string personal = text(app.collections());
    const auto roots = add_folders(app, {"Team"});

    // The name is checked before the root is looked up.
    EXPECT_EQ(app.call("workspace_rename", {{"root", "/nowhere"}, {"name", "\n "}}).value,
              app_error("invalid_workspace", "workspace name is required"));

    auto renamed = app.call("workspace_rename", {{"root", personal}, {"name", "  Home  "}});
    expect_saved(app, renamed);
    EXPECT_EQ(workspace_names(renamed.value), (std::vector<std::string>{"Home", "Team"}));
    // Renaming Personal does not select it: Team, added last, stays active.
    EXPECT_EQ(renamed.value.at("activeWorkspaceRoot"), roots[0]);

    auto selected = app.call("workspace_select", {{"root", personal}});
    expect_saved(app, selected);
    EXPECT_EQ(selected.value.at("activeWorkspaceRoot"), personal);
    // Selecting the active workspace again still writes the file.
    fs::remove(app.settings_file());
    // expect_saved reads the file that was just deleted, so it passes only if the command wrote it
    // again.
    expect_saved(app, app.call("workspace_select", {{"root", personal}}));
}

TEST(CollectionsRootSet, MovesThePersonalWorkspaceAndTheActiveRoot) {
    InProcess app;
    fs::create_directories(app.home() / "new");
    fs::create_directories(app.home() / "third");
    const std::string new_root = text(app.home() / "new");

    // The root is given with a "/./" inside and a slash at the end. The reply must show the
    // cleaned path, as must the Personal entry and the active root.
    auto moved = app.call("collections_root_set", {{"root", text(app.home() / "." / "new") + "/"}});
    expect_saved(app, moved);
    EXPECT_EQ(moved.value.at("collectionsRoot"), new_root);
    EXPECT_EQ(moved.value["workspaces"][0], json({{"name", "Personal"}, {"root", new_root}}));
    EXPECT_EQ(moved.value.at("activeWorkspaceRoot"), new_root);
    EXPECT_EQ(moved.value.at("onboardingComplete"), true);

    // Renamed, the workspace stays behind; the active root still follows the folder.
    ASSERT_TRUE(app.call("workspace_rename", {{"root", new_root}, {"name", "Mine"}}).ok);
    auto again = app.call("collections_root_set", {{"root", text(app.home() / "third")}});
    expect_saved(app, again);
    // Only a workspace still called Personal moves with the folder, so "Mine" keeps its root.
    EXPECT_EQ(again.value["workspaces"][0], json({{"name", "Mine"}, {"root", new_root}}));
    // The active root now names a folder that no listed workspace has.
    EXPECT_EQ(again.value.at("activeWorkspaceRoot"), text(app.home() / "third"));
}

TEST(CollectionsRootSet, TheSameFolderOnlyCompletesOnboarding) {
    InProcess app;
    ASSERT_EQ(app.call("settings_get", json::object()).value.at("onboardingComplete"), false);
    // Taken before the change and compared as a whole, so any other field that changed would fail
    // the test.
    json expected = app.call("settings_get", json::object()).value;
    expected["onboardingComplete"] = true;
    auto reply = app.call("collections_root_set", {{"root", text(app.collections())}});
    expect_saved(app, reply);
    EXPECT_EQ(reply.value, expected);
}

TEST(CollectionsRootSet, Failures) {
    InProcess app;
    write_file(app.home() / "file", "x");
    const std::string before = read_file(app.settings_file());
    struct Case {
        std::string root;
        json error;
    };
    const std::vector<Case> cases = {
        {"relative/x", app_error("invalid_path", "path must be absolute")},
        {text(app.home() / "file"), app_error("invalid_path", text(app.home() / "file") + " is not a directory")},
        {text(app.home() / "missing"),
         app_error("io_error", "cannot access " + text(app.home() / "missing"), "No such file or directory (os error 2)")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app.call("collections_root_set", {{"root", c.root}}).value, c.error) << c.root;
    }
    // Choosing a folder that does not exist must not create it.
    EXPECT_FALSE(fs::exists(app.home() / "missing"));
    EXPECT_EQ(read_file(app.settings_file()), before);
}

TEST(OnboardingUseDefault, TakesTheExistingDefaultFolder) {
    InProcess app;
    fs::create_directories(app.home() / "elsewhere");
    // Moves away from the default first, so that the command has something to bring back.
    ASSERT_TRUE(app.call("collections_root_set", {{"root", text(app.home() / "elsewhere")}}).ok);
    write_file(app.collections() / "kept.txt", "x");

    auto reply = app.call("onboarding_use_default", json::object());
    expect_saved(app, reply);
    EXPECT_EQ(reply.value.at("collectionsRoot"), text(app.collections()));
    EXPECT_EQ(reply.value["workspaces"][0], json({{"name", "Personal"}, {"root", text(app.collections())}}));
    EXPECT_EQ(reply.value.at("onboardingComplete"), true);
    // An existing default folder is taken as it is, and what lies in it is kept.
    EXPECT_TRUE(fs::exists(app.collections() / "kept.txt"));
}

TEST(WorkspaceScan, ListsCollectionFoldersSortedByName) {
    InProcess app;
    const fs::path ws = app.home() / "ws";
    fs::create_directories(ws);
    // A folder without collections gives an empty list and not an error.
    EXPECT_EQ(app.call("workspace_scan", {{"root", text(ws)}}).value, json::array());

    // The names mix case, repeat "Alpha" and include a letter outside ASCII, to pin down the
    // sorting below.
    const std::vector<std::pair<std::string, std::string>> collections = {
        {"f1", "beta"}, {"f2", "alpha"}, {"f3", "Alpha"}, {"f4", "zeta"}, {"f5", "\u00c9clair"}, {"f6", "Alpha"}};
    for (const auto& [folder, name] : collections) write_file(ws / folder / "collection.yaml", "name: " + name + "\n");
    // A collection that cannot be parsed is still listed, under its folder's name and with an
    // error.
    write_file(ws / "broken" / "collection.yaml", "name: [unclosed\n");
    // The folder name is not valid UTF-8, so it cannot go into JSON as it is. Each of the two
    // bytes is shown as U+FFFD, the bytes ef bf bd, and the entry gets a fixed name instead.
    write_file(ws / "\xff\xfe" / "collection.yaml", "- not a mapping\n");
    fs::create_directories(ws / "plain");
    // None of the next three may be listed: a folder without collection.yaml, the scanned folder's
    // own collection.yaml, and a loose YAML file.
    write_file(ws / "plain" / "notes.txt", "x");
    write_file(ws / "collection.yaml", "name: top\n");
    write_file(ws / "file.yaml", "name: file\n");

    auto reply = app.call("workspace_scan", {{"root", text(ws) + "/"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    std::vector<std::pair<std::string, std::string>> listed;
    for (const json& entry : reply.value) {
        ASSERT_EQ(entry.size(), 3u);
        listed.emplace_back(fs::path(entry.at("root").get<std::string>()).filename().string(), entry.at("name"));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"f2", "alpha"}, {"f3", "Alpha"}, {"f6", "Alpha"}, {"f1", "beta"}, {"broken", "broken"},
        {"\xef\xbf\xbd\xef\xbf\xbd", "Invalid collection"}, {"f4", "zeta"}, {"f5", "\u00c9clair"}};
    EXPECT_EQ(listed, expected);
    // The slash at the end of the scanned root does not turn up as a double slash in the entry's
    // root.
    EXPECT_EQ(reply.value[0], json({{"root", text(ws / "f2")}, {"name", "alpha"}, {"error", nullptr}}));
    const std::string broken = reply.value[4].at("error");
    // rfind with position 0 tests whether the text starts with the prefix. What follows comes from
    // the YAML parser and is left open.
    EXPECT_EQ(broken.rfind("invalid YAML in " + text(ws / "broken" / "collection.yaml") + ": ", 0), 0u) << broken;
    EXPECT_TRUE(reply.value[5].at("error").is_string());

    EXPECT_EQ(app.call("workspace_scan", {{"root", text(ws / "file.yaml")}}).value,
              app_error("invalid_path", text(ws / "file.yaml") + " is not a directory"));
}

TEST(SettingsWrites, ConcurrentChangesEndWithTheFileHoldingTheLastStateAndEachReplyShowsItsOwnEdit) {
    InProcess app;
    const kv::commands::CommandTable table = kv::commands::make_command_table(false);
    // Every call renames this one workspace, so all the edits compete for the same field.
    const std::string root = app.call("settings_get", json::object()).value.at("workspaces").at(0).at("root");
    constexpr int count = 24;
    std::vector<std::future<json>> replies;
    for (int n = 0; n < count; ++n) {
        // Shared, because both callbacks hold the promise and it must outlive this round of the
        // loop.
        auto promise = std::make_shared<std::promise<json>>();
        replies.push_back(promise->get_future());
        kv::shell::Call call;
        call.command = "workspace_rename";
        call.payload = json{{"root", root}, {"name", "name " + std::to_string(n)}};
        call.app = app.handle();
        call.reply = kv::shell::Responder([promise](std::string t) { promise->set_value(json::parse(t)); },
                                          [promise](std::string t) { promise->set_value(json{{"failed", t}}); });
        // The loop does not wait for a reply, so the renames can overlap.
        ASSERT_TRUE(kv::commands::dispatch_command(app.runtime(), table, call));
    }
    for (int n = 0; n < count; ++n) {
        const json reply = replies[n].get();
        ASSERT_FALSE(reply.contains("failed")) << reply;
        // Each reply must carry the name of its own call, even if other renames were made before
        // it was sent.
        EXPECT_EQ(reply.at("workspaces").at(0).at("name"), "name " + std::to_string(n));
    }
    // Which rename comes last is not fixed, so the file is compared with the current state and not
    // with a certain name.
    const json now = app.call("settings_get", json::object()).value;
    EXPECT_EQ(json::parse(read_file(app.settings_file())), now);
}
