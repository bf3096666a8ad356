// workspace_from_remote of the real program killed with SIGKILL at changes it (or its git) makes
// to the file system: the collections folder never shows a workspace folder half cloned, the
// settings name the new workspace only once its folder is whole, and the next start sweeps what
// the kill left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "model/naming.hpp"
#include "remote/git_world.hpp"
#include "support/kill_at.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The files below `folder` outside its .git, relative, with their contents.
std::map<std::string, std::string> clone_files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The loop holds the iterator itself because disable_recursion_pending is a member of it:
    // skipping the .git entry alone would still descend into the folder.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Directories get no entry of their own, so an empty one goes unnoticed. Keys are relative
        // to the folder, to compare directly with the paths that were pushed.
        if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = kv::test::read_file(it->path());
    }
    return out;
}

}  // namespace

TEST(KilledClones, AWorkspaceFromRemoteKilledAtAnyPointLeavesNoHalfCloneAndTheNextStartSweepsIt) {
    kv::test::GitWorld world;
    std::map<std::string, std::string> pushed;
    // The files spread over four collections with three subfolders each: i = 7 gives
    // "c3/f1/r7.yaml" with the text "name: r7".
    for (int i = 0; i < 40; ++i) {
        pushed["c" + std::to_string(i % 4) + "/f" + std::to_string(i % 3) + "/r" + std::to_string(i) + ".yaml"] =
            "name: r" + std::to_string(i) + "\n";
    }
    for (int c = 0; c < 4; ++c) pushed["c" + std::to_string(c) + "/collection.yaml"] = "name: C" + std::to_string(c) + "\n";
    world.push({pushed.begin(), pushed.end()});
    // A finished clone holds what was pushed plus a .gitignore that the remote does not have.
    std::map<std::string, std::string> whole = pushed;
    whole[".gitignore"] = ".kelvanore-sync.json\n";
    const json args = {{"name", "Team API"}, {"config", {{"auto", "off"}, {"kind", "git"}}}, {"remoteUrl", world.bare.string()}};
    const std::vector<std::string> command{"invoke", "workspace_from_remote", args.dump()};

    int changes = 0;
    {
        kv::test::Sandbox box;
        // Started once beforehand, so that whatever a first start writes is not counted among the
        // command's changes.
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        const fs::path out = box.root() / "reply.json";
        // With 0 as the change to kill at, the command runs to its end; this run supplies the
        // count from which the kill points are chosen.
        const kv::test::ChangeRun run = kv::test::run_program_and_kill_at_change(command, box.env(), 0, out);
        ASSERT_FALSE(run.killed);
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << kv::test::read_file(out);
        EXPECT_EQ(clone_files_below(box.default_root() / "team-api"), whole);
        changes = run.changes;
    }
    // Too small a count would leave hardly any points to kill at, and the loop below would prove
    // little.
    ASSERT_GT(changes, 20);
    for (const int nth : kv::test::kill_points(7, changes, 14)) {
        SCOPED_TRACE("killed at change " + std::to_string(nth) + " of " + std::to_string(changes));
        // A new sandbox for each point, so that one kill's leftovers cannot affect the next round.
        kv::test::Sandbox box;
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        const std::string settings_before = kv::test::read_file(box.settings_file());
        const fs::path root = box.default_root();
        ASSERT_TRUE(kv::test::run_program_and_kill_at_change(command, box.env(), nth).killed);
        bool published = false;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name == "team-api") {
                published = true;
                const auto files = clone_files_below(entry.path());
                // Compared inside EXPECT_TRUE so that a failure prints the two file counts, not
                // both maps in full.
                EXPECT_TRUE(files == whole) << "the workspace folder is published half cloned: " << files.size()
                                            << " files of " << whole.size();
                continue;
            }
            EXPECT_TRUE(kv::model::is_staging_folder(entry.path()) || fs::is_empty(entry.path()))
                << name << " is left unmarked";
            // Leftovers are made to look two hours old, so the sweep checked below does not hinge
            // on how a start treats fresh folders.
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        // The settings name the workspace only with its whole folder.
        const json settings = json::parse(kv::test::read_file(box.settings_file()));
        bool listed = false;
        for (const json& w : settings["workspaces"]) listed = listed || w["root"] == (root / "team-api").string();
        // One direction only: a kill may fall after the folder appears and before the settings
        // name it, so published but not listed is accepted.
        EXPECT_TRUE(!listed || published);
        if (!listed) {
            EXPECT_EQ(kv::test::read_file(box.settings_file()), settings_before);
        }
        // The next start leaves nothing of the staging.
        ASSERT_EQ(box.invoke("settings_get").exit_code, 0);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
        // Exact equality checks both ways: no leftover stays, and a published folder survives the
        // sweep even when the settings do not list it.
        EXPECT_EQ(left, published ? std::set<std::string>{"team-api"} : std::set<std::string>{});
    }
}
