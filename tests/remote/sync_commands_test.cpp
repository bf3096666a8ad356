// The sync commands through the real command table, on real git with a bare "origin": configure,
// review, apply with decisions, stale reviews, status, diffs, clone and the remote test.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/collection.hpp"
#include "remote/git_command.hpp"
#include "remote/git_world.hpp"
#include "support/bridge_session.hpp"
#include "support/file_size_limit.hpp"
#include "support/git_folder_paths.hpp"
#include "support/in_process.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json git_config = {{"auto", "off"}, {"kind", "git"}};

// A workspace folder connected to the world's origin through sync_configure.
struct Synced {
    GitWorld world;
    InProcess ip;
    TempFolder place;
    fs::path ws = place / "ws";

    explicit Synced(bool connect = true) {
        fs::create_directory(ws);
        Reply added = ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}});
        if (!added.ok) throw std::runtime_error(added.value.dump());
        if (!connect) return;
        world.push({{"col/collection.yaml", "c\n"}, {"col/a.yaml", "a1\n"}, {"col/x.yaml", "x1\n"},
                    {"col/y.yaml", "y1\n"}});
        Reply configured = configure(" " + world.bare.string() + " ");
        if (!configured.ok) throw std::runtime_error(configured.value.dump());
        set_identity(ws);
    }
    Reply configure(const std::string& url) {
        return ip.call("sync_configure", {{"root", ws.string()}, {"config", git_config}, {"remoteUrl", url}});
    }
    json preview() {
        Reply r = ip.call("sync_preview", {{"root", ws.string()}});
        if (!r.ok) throw std::runtime_error(r.value.dump());
        return r.value;
    }
    Reply apply(const json& preview, const json& request) {
        return ip.call("sync_apply", {{"root", ws.string()}, {"preview", preview}, {"request", request}});
    }
    void write(const std::string& path, const std::string& text) { TempFolder::write_at(ws / path, text); }
    std::string state_file() const { return read_text(ws / ".kelvanore-sync.json"); }
};

json change(const std::string& path, const std::string& kind, bool by = false) {
    json c = {{"path", path}, {"kind", kind}};
    if (by) {
        c["by"] = "Other Person";
        c["at"] = "2024-05-01T10:00:00+02:00";
    }
    c["committed"] = false;
    return c;
}

json skip(const std::string& path, const std::string& reason) { return {{"path", path}, {"reason", reason}}; }
json lists_of(const json& p) { return {p["incoming"], p["outgoing"], p["conflicts"], p.value("skipped", json())}; }
std::uint64_t pending(Synced& s) { return s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"]; }

TEST(SyncCommands, ConfigureReviewApplyStatusAndDiff) {
    Synced s;
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a1\n");
    EXPECT_EQ(read_text(s.ws / ".gitignore"), ".kelvanore-sync.json\n");
    EXPECT_EQ(trimmed(git(s.ws, {"remote", "get-url", "origin"})), s.world.bare.string());

    s.world.push({{"col/a.yaml", "a2\n"}, {"col/b.yaml", "b\n"}});
    s.write("col/c.yaml", "mine\n");
    json p = s.preview();
    EXPECT_EQ(p["incoming"], json::array({change("col/a.yaml", "modified", true), change("col/b.yaml", "added", true)}));
    EXPECT_EQ(p["outgoing"], json::array({change("col/c.yaml", "added")}));
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p["remoteRev"], s.world.remote_head());
    const std::string check = nlohmann::json::parse(s.state_file())["lastCheck"];
    EXPECT_EQ(s.state_file(), "{\n  \"version\": 1,\n  \"lastCheck\": \"" + check +
                                  "\",\n  \"incoming\": 2,\n  \"conflicts\": 0,\n  \"files\": {}\n}");

    Reply diff = s.ip.call("sync_diff", {{"root", s.ws.string()}, {"path", "col/a.yaml"}});
    ASSERT_TRUE(diff.ok) << diff.value;
    EXPECT_EQ(diff.value, "--- local/col/a.yaml\n+++ remote/col/a.yaml\n@@ -1 +1 @@\n-a1\n+a2\n");
    EXPECT_EQ(s.ip.call("sync_diff", {{"root", s.ws.string()}, {"path", "../a.yaml"}}).value,
              app_error("invalid_path", "not a synced file"));

    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value, json({{"pulled", {"col/a.yaml", "col/b.yaml"}},
                                   {"pushed", {"col/c.yaml"}},
                                   {"deletedLocal", json::array()},
                                   {"deletedRemote", json::array()}}));
    EXPECT_EQ(read_text(s.ws / "col/b.yaml"), "b\n");
    EXPECT_EQ(s.world.remote_file("col/c.yaml"), "mine\n");
    EXPECT_EQ(trimmed(git(s.world.bare, {"log", "-1", "--format=%s", "main"})),
              "kelvanore: sync from " + remote::sync_identity());
    const json state = nlohmann::json::parse(s.state_file());
    EXPECT_EQ(s.state_file(), "{\n  \"version\": 1,\n  \"syncedAt\": \"" + state["syncedAt"].get<std::string>() +
                                  "\",\n  \"lastCheck\": \"" + check +
                                  "\",\n  \"incoming\": 0,\n  \"conflicts\": 0,\n  \"files\": {}\n}");
    // Nothing left to do.
    json again = s.preview();
    EXPECT_EQ(again["incoming"].size() + again["outgoing"].size() + again["conflicts"].size(), 0u);
    const json reviewed = nlohmann::json::parse(s.state_file());

    // Status: two modified synced files, one untracked, a README, one unpushed commit.
    s.write("col/e.yaml", "e\n");
    git(s.ws, {"add", "col/e.yaml"});
    git(s.ws, {"commit", "-q", "-m", "local"});
    s.write("col/a.yaml", "a3\n");
    s.write("col/b.yaml", "b3\n");
    s.write("col/d.yaml", "d\n");
    s.write("README.md", "r\n");
    Reply status = s.ip.call("sync_status", {{"root", s.ws.string()}});
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, json({{"pendingLocal", 4}, {"incoming", 0}, {"conflicts", 0},
                                  {"lastCheck", reviewed["lastCheck"]}, {"lastSync", state["syncedAt"]}}));
}

TEST(SyncCommands, DecisionsAndKeptFilesSurviveAFailedCommit) {
    Synced s;
    // A local commit of its own: the apply has a merge commit to make.
    s.write("col/local.yaml", "committed\n");
    git(s.ws, {"add", "col/local.yaml"});
    git(s.ws, {"commit", "-q", "-m", "local"});
    s.world.push({{"col/x.yaml", "x-theirs\n"}, {"col/y.yaml", "y-theirs\n"}, {"col/a.yaml", "a-theirs\n"}});
    s.write("col/x.yaml", "x-mine\n");
    s.write("col/y.yaml", "y-mine\n");
    s.write("col/new.yaml", "excluded\n");
    json p = s.preview();
    ASSERT_EQ(p["conflicts"].size(), 2u);
    EXPECT_EQ(s.apply(p, {{"push", true}, {"decisions", {{{"path", "col/y.yaml"}, {"resolution", "keepMine"}}}}}).value,
              app_error("sync_error", "no decision for conflict col/x.yaml"));

    // No identity and a commit to make: the apply fails, the kept file still holds its bytes.
    git(s.ws, {"config", "--unset", "user.name"});
    const json decisions = {{{"path", "col/x.yaml"}, {"resolution", "keepTheirs"}},
                            {{"path", "col/y.yaml"}, {"resolution", "keepMine"}}};
    Reply failed = s.apply(p, {{"push", false}, {"decisions", decisions}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["code"], "git_identity_missing");
    EXPECT_EQ(read_text(s.ws / "col/y.yaml"), "y-mine\n");

    set_identity(s.ws);
    p = s.preview();
    Reply applied = s.apply(p, {{"push", true}, {"exclude", {"col/new.yaml"}}, {"decisions", decisions}});
    ASSERT_TRUE(applied.ok) << applied.value;
    // The failed run left the remote's versions it had taken in place: nothing more to pull.
    EXPECT_EQ(applied.value["pulled"], json::array());
    EXPECT_EQ(applied.value["pushed"], json({"col/local.yaml", "col/y.yaml"}));
    EXPECT_EQ(read_text(s.ws / "col/x.yaml"), "x-theirs\n");
    EXPECT_EQ(s.world.remote_file("col/y.yaml"), "y-mine\n");
    EXPECT_EQ(read_text(s.ws / "col/new.yaml"), "excluded\n");
    EXPECT_THROW(s.world.remote_file("col/new.yaml"), std::runtime_error);

    // keepMine without push: the commit takes theirs, the working file keeps mine.
    s.world.push({{"col/y.yaml", "y-again\n"}});
    s.write("col/y.yaml", "y-local\n");
    p = s.preview();
    applied = s.apply(p, {{"push", false}, {"decisions", {{{"path", "col/y.yaml"}, {"resolution", "keepMine"}}}}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json::array());
    EXPECT_EQ(read_text(s.ws / "col/y.yaml"), "y-local\n");
    EXPECT_EQ(git(s.ws, {"show", "HEAD:col/y.yaml"}), "y-again\n");
}

TEST(SyncCommands, AFileThatBecameAFolderKeepsTheUsersBytesOrChangesNothing) {
    // Both directions: the remote turns a file into a folder, and a folder into a file.
    struct Case {
        std::string file;    // the path that is a file on one side
        std::string inside;  // a file below the same path on the other side
        bool remote_folder;  // the remote made the folder
        bool push;           // keepMine pushes the user's version (else keeps it unpushed)
    };
    for (const Case& c : {Case{"col/a.yaml", "col/a.yaml/b.yaml", true, false},
                          Case{"col/d.yaml", "col/d.yaml/x.yaml", false, true}}) {
        SCOPED_TRACE(c.file);
        Synced s;
        const std::string mine = c.remote_folder ? c.file : c.inside;
        if (!c.remote_folder) {
            s.world.push({{c.inside, "x1\n"}});
            ASSERT_TRUE(s.apply(s.preview(), {{"push", false}}).ok);
        }
        s.world.catch_up();
        fs::remove_all(s.world.other / c.file);
        s.world.push({{c.remote_folder ? c.inside : c.file, "theirs\n"}});
        s.write(mine, "my edit\n");
        const json p = s.preview();
        ASSERT_EQ(p["conflicts"].size(), 1u) << p;
        EXPECT_EQ(p["conflicts"][0]["path"], mine);
        const std::string head = s.world.remote_head();
        const std::string before = git(s.ws, {"rev-parse", "HEAD"});
        const std::string index = git(s.ws, {"ls-files", "-s"});
        const json keep_mine = {{{"path", mine}, {"resolution", "keepMine"}}};
        Reply refused = s.apply(p, {{"push", c.push}, {"decisions", keep_mine}});
        EXPECT_EQ(refused.value, app_error("sync_error", c.file + " is a file on one side and a folder on the other; "
                                                                  "keep theirs, or move it and review again"));
        EXPECT_EQ(read_text(s.ws / mine), "my edit\n");
        EXPECT_EQ(git(s.ws, {"rev-parse", "HEAD"}), before);
        EXPECT_EQ(git(s.ws, {"ls-files", "-s"}), index);
        EXPECT_EQ(s.world.remote_head(), head);
        // Taking theirs replaces the file with the folder (or the folder with the file).
        Reply applied = s.apply(p, {{"push", true}, {"decisions", {{{"path", mine}, {"resolution", "keepTheirs"}}}}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value["deletedLocal"], json({mine}));
        EXPECT_EQ(read_text(s.ws / (c.remote_folder ? c.inside : c.file)), "theirs\n");
        const json again = s.preview();
        EXPECT_EQ(again["incoming"].size() + again["outgoing"].size() + again["conflicts"].size(), 0u) << again;
    }
}

// Runs git with `input` on its standard input; throws when it fails.
std::string git_with_input(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"git", "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = remote::run_program(argv, std::chrono::seconds(60), {}, input);
    if (!r || !r->success) throw std::runtime_error("git failed: " + (r ? r->err : std::string("cannot start")));
    return r->out;
}

TEST(SyncCommands, EntriesThatCannotBeSyncedAreNamedAndTheRestSyncs) {
    Synced s;
    // Another machine's commit that no checkout can take whole: a name that is not UTF-8, one
    // too long for the file system, ".git" and ".." entries, and a link back to its own folder;
    // beside them an ordinary edit.
    s.world.catch_up();
    const fs::path other = s.world.other;
    TempFolder::write_at(other / "col/a.yaml", "a2\n");
    git(other, {"add", "-A"});
    const std::string tree = trimmed(git(other, {"write-tree"}));
    const std::string blob = trimmed(git_with_input(other, {"hash-object", "-w", "--stdin"}, "bad\n"));
    const std::string dot = trimmed(git_with_input(other, {"hash-object", "-w", "--stdin"}, "."));
    const std::string long_name = std::string(300, 'a') + ".yaml";
    const std::string inner = trimmed(git_with_input(other, {"mktree"}, "100644 blob " + blob + "\tx.yaml\n"));
    const std::string col = trimmed(git_with_input(
        other, {"mktree"},
        git(other, {"ls-tree", tree + ":col"}) + "100644 blob " + blob + "\t\xff.yaml\n" + "100644 blob " + blob + "\t" +
            long_name + "\n" + "040000 tree " + inner + "\t.git\n" + "120000 blob " + dot + "\tloop\n"));
    const std::string top = trimmed(git_with_input(
        other, {"mktree"}, "040000 tree " + col + "\tcol\n" + "100644 blob " + blob + "\t..\n" +
                               "100644 blob " + blob + "\t.gitignore\n"));
    const std::string commit = trimmed(git(other, {"commit-tree", top, "-p", "HEAD", "-m", "hostile"}));
    git(other, {"push", "-q", "origin", commit + ":refs/heads/main"});

    const auto skipped = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        json out = json::array();
        for (const auto& [path, reason] : entries) out.push_back({{"path", path}, {"reason", reason}});
        return out;
    };
    const std::pair<std::string, std::string> too_long{"col/" + long_name, "the name is too long for the file system"};
    const std::pair<std::string, std::string> link{"col/loop", "a link; links are not synced"};
    const std::pair<std::string, std::string> not_utf8{"col/\xef\xbf\xbd.yaml", "the name is not valid UTF-8"};
    json p = s.preview();
    EXPECT_EQ(p["incoming"], json::array({change("col/a.yaml", "modified", true)}));
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p["skipped"], skipped({{"..", "git cannot check out this path"},
                                     {"col/.git/x.yaml", "git cannot check out this path"},
                                     too_long, link, not_utf8}));

    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json({"col/a.yaml"}));
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a2\n");
    // The link the review left out is not written into the collection.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.ws / "col/loop")));
    // What git can hold stays in the shared history; the entries it refuses are gone from it.
    EXPECT_EQ(s.world.remote_file("col/" + long_name), "bad\n");
    EXPECT_EQ(s.world.remote_file("col/\xff.yaml"), "bad\n");
    EXPECT_EQ(git(s.world.bare, {"ls-tree", "--name-only", "main"}), ".gitignore\ncol\n");
    EXPECT_EQ(git(s.world.bare, {"ls-tree", "-r", "--name-only", "main"}).find(".git/"), std::string::npos);

    // The next apply has nothing to do.
    p = s.preview();
    EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
    EXPECT_EQ(p["skipped"], skipped({too_long, link, not_utf8}));
    applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json::array());
    EXPECT_EQ(applied.value["pushed"], json::array());
    Reply status = s.ip.call("sync_status", {{"root", s.ws.string()}});
    EXPECT_EQ(status.value["pendingLocal"], 0) << status.value;
}

// A tree of blobs, built with mktree from workspace paths ("/" separates folders) to blob ids.
std::string git_tree_of(const fs::path& repo, const std::map<std::string, std::string>& blobs) {
    std::map<std::string, std::map<std::string, std::string>> folders;
    std::string listing;
    for (const auto& [path, id] : blobs) {
        const std::size_t slash = path.find('/');
        if (slash == std::string::npos) {
            listing += "100644 blob " + id + "\t" + path + '\0';
        } else {
            folders[path.substr(0, slash)][path.substr(slash + 1)] = id;
        }
    }
    for (const auto& [name, inner] : folders) listing += "040000 tree " + git_tree_of(repo, inner) + "\t" + name + '\0';
    return trimmed(git_with_input(repo, {"mktree", "-z"}, listing));
}

// A path with a part that git takes for its ".git" folder is carried by neither side: the
// remote's (which git refuses to check out) and the user's own (those the walk meets: hidden
// folders are never walked) are named under skipped, none is written or committed, and the rest
// applies. Their near neighbours come in.
TEST(SyncCommands, PathsInAGitFolderAreNamedAndTheRestSyncs) {
    Synced s;
    s.world.catch_up();
    const fs::path other = s.world.other;
    std::map<std::string, std::string> blobs;
    const std::string listed = git(other, {"ls-tree", "-r", "-z", "HEAD"});
    for (std::size_t at = 0; at < listed.size();) {
        const std::size_t end = listed.find('\0', at);
        const std::string line = listed.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        blobs[line.substr(tab + 1)] = line.substr(12, tab - 12);
        at = end + 1;
    }
    const std::string theirs = trimmed(git_with_input(other, {"hash-object", "-w", "--stdin"}, "theirs\n"));
    std::vector<std::pair<std::string, std::string>> named;
    for (const std::string& path : git_folder_request_paths) {
        blobs["col/" + path] = theirs;
        named.emplace_back("col/" + path, "git cannot check out this path");
        if (path.front() == '.' || path.find("/.") != std::string::npos) continue;
        s.write("col/mine/" + path, "mine\n");
        named.emplace_back("col/mine/" + path,
                           "in a folder that git takes for its .git folder; git refuses the path and the collection "
                           "does not read it");
    }
    std::vector<std::string> near;
    for (const std::string& path : near_git_folder_request_paths) {
        near.push_back("col/" + path);
        blobs["col/" + path] = theirs;
    }
    std::sort(near.begin(), near.end());
    const std::string commit = trimmed(git(other, {"commit-tree", git_tree_of(other, blobs), "-p", "HEAD", "-m", "odd"}));
    git(other, {"push", "-q", "origin", commit + ":refs/heads/main"});

    std::sort(named.begin(), named.end());
    json skipped = json::array();
    for (const auto& [path, reason] : named) skipped.push_back({{"path", path}, {"reason", reason}});
    json incoming = json::array();
    for (const std::string& path : near) incoming.push_back(change(path, "added", true));
    json p = s.preview();
    EXPECT_EQ(p["incoming"], incoming);
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p.value("skipped", json()), skipped);
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);

    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json(near));
    EXPECT_EQ(applied.value["pushed"], json::array());
    for (const std::string& path : near) EXPECT_EQ(read_text(s.ws / path), "theirs\n");
    for (const std::string& path : git_folder_request_paths) {
        EXPECT_FALSE(fs::exists(s.ws / "col" / path)) << path;
        EXPECT_THROW(s.world.remote_file("col/mine/" + path), std::runtime_error) << path;
    }
    p = s.preview();
    EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
}

TEST(SyncCommands, AFailedBatchOfPathsIsRunPathByPathAndNamesTheFailingOne) {
    Synced s;
    s.write("col/a.yaml", "a2\n");
    s.write("col/x.yaml", "x2\n");
    s.write("col/y.yaml", "y2\n");
    const json p = s.preview();
    ASSERT_EQ(p["outgoing"].size(), 3u);
    // A git that refuses every batch, and one path's add besides while `block` exists.
    TempFolder bin;
    const fs::path block = bin / "block";
    TempFolder::write_at(block, "");
    fake_git(bin, "case \"$*\" in\n"
                  "  *--pathspec-from-file*) echo 'fatal: no batches here' >&2; exit 128;;\n"
                  "  *'add -A -- col/x.yaml') [ -e '" + block.string() + "' ] && "
                  "{ echo 'error: unable to index col/x.yaml' >&2; exit 1; };;\n"
                  "esac\nPATH=${PATH#*:} exec git \"$@\"\n");
    PathFirst first(bin.path());
    Reply failed = s.apply(p, {{"push", true}});
    EXPECT_EQ(failed.value, json({{"code", "sync_error"}, {"message", "git add failed"},
                                  {"detail", "error: unable to index col/x.yaml"}}));
    // The path before the failing one was staged, the one after it was not, nothing was pushed.
    EXPECT_EQ(git(s.ws, {"diff", "--cached", "--name-only"}), "col/a.yaml\n");
    EXPECT_EQ(s.world.remote_file("col/a.yaml"), "a1\n");
    fs::remove(block);
    Reply applied = s.apply(s.preview(), {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pushed"], json({"col/a.yaml", "col/x.yaml", "col/y.yaml"}));
    EXPECT_EQ(s.world.remote_file("col/y.yaml"), "y2\n");
}

TEST(SyncCommands, StaleAndRefusedReviewsChangeNothing) {
    Synced s;
    s.write("col/mine.yaml", "only here\n");
    json p = s.preview();
    ASSERT_EQ(p["outgoing"], json::array({change("col/mine.yaml", "added")}));

    // A review whose lists were changed on the way back, marks intact.
    json tampered = p;
    tampered["outgoing"] = json::array();
    tampered["incoming"] = json::array({change("col/mine.yaml", "deleted")});
    EXPECT_EQ(s.apply(tampered, {{"push", false}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    EXPECT_EQ(read_text(s.ws / "col/mine.yaml"), "only here\n");

    json bad = p;
    bad["incoming"] = json::array({change("col/../x.yaml", "added")});
    EXPECT_EQ(s.apply(bad, {{"push", false}}).value, app_error("invalid_path", "not a synced file"));

    s.write("col/mine.yaml", "edited after the review\n");
    EXPECT_EQ(s.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "your local files changed since the review; review again"));
    p = s.preview();
    s.world.push({{"col/a.yaml", "moved\n"}});
    EXPECT_EQ(s.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a1\n");
    EXPECT_THROW(s.world.remote_file("col/mine.yaml"), std::runtime_error);

    Reply other = s.ip.call("sync_preview", {{"root", s.place.path().string()}});
    EXPECT_EQ(other.value, app_error("sync_not_configured", "this workspace has no remote sync configured"));
    EXPECT_EQ(s.ip.call("sync_preview", {{"root", "relative"}}).value, app_error("invalid_path", "path must be absolute"));
}

// A repository whose "origin" was removed is named as such by the review and the apply, before
// the lock of git's index, and also where a folder named "origin" (a repository of its own) lies
// in the workspace, which git would otherwise fetch from as a path.
TEST(SyncCommands, AWorkspaceWithoutItsOriginIsNamedBeforeAnythingElse) {
    struct Case {
        std::string name;
        bool index_locked;
        bool origin_folder;
    };
    const std::vector<Case> cases{{"plain", false, false}, {"index locked", true, false}, {"origin folder", false, true},
                                  {"both", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        const json p = s.preview();
        git(s.ws, {"remote", "remove", "origin"});
        if (c.index_locked) TempFolder::write_at(s.ws / ".git/index.lock", "");
        if (c.origin_folder) {
            git(s.ws, {"init", "-q", "-b", "main", (s.ws / "origin").string()});
            TempFolder::write_at(s.ws / "origin/f.txt", "f\n");
            git(s.ws / "origin", {"add", "-A"});
            git(s.ws / "origin", {"commit", "-q", "-m", "inner"});
        }
        const json no_origin = app_error("sync_not_configured", "no 'origin' remote configured");
        EXPECT_EQ(s.ip.call("sync_preview", {{"root", s.ws.string()}}).value, no_origin);
        EXPECT_EQ(s.apply(p, {{"push", false}}).value, no_origin);
        EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a1\n");
    }
}

// A file outside the synced collections that the remote changed takes the new commit's version
// only when it holds no local work: a working or a staged change that HEAD lacks stays, and a
// staged change whose working file went back to HEAD's is none.
TEST(SyncCommands, AnOutsideFileFollowsThePullOnlyWithoutLocalWork) {
    struct Case {
        std::string name;
        std::optional<std::string> staged;   // added to the index first
        std::optional<std::string> working;  // then written to the working file
        std::string after;
    };
    const std::vector<Case> cases{{"untouched", std::nullopt, std::nullopt, "n2\n"},
                                  {"working change", std::nullopt, "mine\n", "mine\n"},
                                  {"staged change", "mine\n", std::nullopt, "mine\n"},
                                  {"staged, then back to HEAD's", "mine\n", "n1\n", "n2\n"},
                                  {"staged, then changed again", "mine\n", "more\n", "more\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s(false);
        s.world.push({{"col/collection.yaml", "c\n"}, {"col/a.yaml", "a1\n"}, {"notes.txt", "n1\n"}});
        Reply configured = s.configure(s.world.bare.string());
        ASSERT_TRUE(configured.ok) << configured.value;
        set_identity(s.ws);
        s.world.push({{"col/a.yaml", "a2\n"}, {"notes.txt", "n2\n"}});
        if (c.staged) {
            s.write("notes.txt", *c.staged);
            git(s.ws, {"add", "notes.txt"});
        }
        if (c.working) s.write("notes.txt", *c.working);
        const json p = s.preview();
        Reply applied = s.apply(p, {{"push", false}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a2\n");
        EXPECT_EQ(read_text(s.ws / "notes.txt"), c.after);
    }
}

TEST(SyncCommands, WorkspaceBelowTheRepositoryTop) {
    Synced s(false);
    s.world.push({{"other.txt", "v1\n"}, {"far.txt", "f1\n"}, {"ws/col/collection.yaml", "c\n"}, {"ws/col/a.yaml", "a1\n"}});
    const fs::path repo = s.place / "repo";
    git(s.place.path(), {"clone", "-q", s.world.bare.string(), repo.string()});
    set_identity(repo);
    const fs::path ws = repo / "ws";
    ASSERT_TRUE(s.ip.call("workspace_add", {{"name", "Below"}, {"root", ws.string()}}).ok);
    ASSERT_TRUE(s.ip.call("sync_configure", {{"root", ws.string()}, {"config", git_config}}).ok);
    TempFolder::write_at(repo / "other.txt", "LOCALWORK\n");
    git(repo, {"commit", "-q", "-am", "local work elsewhere"});
    s.world.push({{"ws/col/a.yaml", "a2\n"}, {"far.txt", "f2\n"}});

    Reply p = s.ip.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(p.ok) << p.value;
    EXPECT_EQ(p.value["incoming"], json::array({change("col/a.yaml", "modified", true)}));
    Reply diff = s.ip.call("sync_diff", {{"root", ws.string()}, {"path", "col/a.yaml"}});
    EXPECT_EQ(diff.value, "--- local/col/a.yaml\n+++ remote/col/a.yaml\n@@ -1 +1 @@\n-a1\n+a2\n");

    Reply applied = s.ip.call("sync_apply", {{"root", ws.string()}, {"preview", p.value}, {"request", {{"push", false}}}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(git(repo, {"show", "HEAD:other.txt"}), "LOCALWORK\n");
    EXPECT_EQ(read_text(repo / "far.txt"), "f2\n");
    EXPECT_EQ(read_text(ws / "col/a.yaml"), "a2\n");
}

TEST(SyncCommands, ConfigureNeverTakesOverAnEnclosingRepository) {
    Synced s(false);
    s.world.push({{"col/collection.yaml", "c\n"}});
    const fs::path outer = s.place.path();
    git(outer, {"init", "-q", "-b", "main"});
    git(outer, {"remote", "add", "origin", "/elsewhere.git"});
    EXPECT_EQ(s.configure("-uupload-pack=touch x").value, app_error("invalid_workspace", "unsupported git URL"));
    s.write("col/collection.yaml", "mine\n");
    Reply r = s.configure(s.world.bare.string());
    EXPECT_EQ(r.value["code"], "sync_unrelated");
    EXPECT_EQ(trimmed(git(outer, {"remote", "get-url", "origin"})), "/elsewhere.git");
    // The repository of its own that the refused configuration made is gone with it.
    EXPECT_FALSE(fs::exists(s.ws / ".git"));
    // Without a URL nothing of git changes; the settings take the config.
    Reply plain = s.ip.call("sync_configure", {{"root", s.ws.string()}, {"config", git_config}});
    ASSERT_TRUE(plain.ok) << plain.value;
    EXPECT_EQ(plain.value["workspaces"].back()["sync"], git_config);
    Reply off = s.ip.call("sync_configure", {{"root", s.ws.string()}, {"config", nullptr}});
    EXPECT_FALSE(off.value["workspaces"].back().contains("sync"));
}

TEST(SyncCommands, WorkspaceFromRemoteAndRemoteTest) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}});
    InProcess ip;
    auto store = std::make_shared<vars::MemorySecretStore>();
    ip.state().sync_secrets = store;
    const fs::path collections = ip.collections();
    fs::create_directories(collections);

    Reply made = ip.call("workspace_from_remote",
                         {{"name", "  Team API  "}, {"config", git_config}, {"remoteUrl", world.bare.string()}});
    ASSERT_TRUE(made.ok) << made.value;
    const fs::path dest = fs::canonical(collections) / "team-api";
    EXPECT_EQ(made.value["activeWorkspaceRoot"], dest.string());
    EXPECT_EQ(made.value["workspaces"].back(), json({{"name", "Team API"}, {"root", dest.string()}, {"sync", git_config}}));
    EXPECT_EQ(read_text(dest / "col/collection.yaml"), "c\n");
    EXPECT_EQ(read_text(dest / ".gitignore"), ".kelvanore-sync.json\n");

    for (const char* url : {"-x", "/no/such/repository.git"}) {
        Reply refused = ip.call("workspace_from_remote", {{"name", "Team API"}, {"config", git_config}, {"remoteUrl", url}});
        EXPECT_FALSE(refused.ok);
        EXPECT_FALSE(fs::exists(collections / "team-api-2")) << url;
    }
    EXPECT_EQ(ip.call("workspace_from_remote", {{"name", "x"}, {"config", git_config}, {"remoteUrl", "  "}}).value,
              app_error("invalid_workspace", "git URL is required"));

    const json s3 = {{"auto", "check"}, {"kind", "s3"}, {"endpoint", "http://127.0.0.1:9"}, {"region", "auto"},
                     {"bucket", "b"}, {"prefix", "/team/"}, {"accessKeyId", "AK"}, {"secretRef", "ignored"}};
    Reply bucket = ip.call("workspace_from_remote", {{"name", "Bucket"}, {"config", s3}, {"secret", " s3cr3t "}});
    ASSERT_TRUE(bucket.ok) << bucket.value;
    EXPECT_EQ(bucket.value["workspaces"].back()["sync"]["secretRef"], "kelvanore/sync/b/AK");
    EXPECT_EQ(bucket.value["workspaces"].back()["sync"]["prefix"], "team");
    EXPECT_TRUE(fs::is_empty(collections / "bucket"));
    EXPECT_EQ(*store->get("kelvanore/sync/b/AK"), std::optional<std::string>(" s3cr3t "));
    EXPECT_EQ(bucket.value.dump().find("s3cr3t"), std::string::npos);

    // The remote test.
    const auto test = [&](const json& args) { return ip.call("sync_test", args); };
    EXPECT_EQ(test({{"root", ""}, {"config", git_config}, {"remoteUrl", world.bare.string()}}).value, nullptr);
    EXPECT_EQ(test({{"root", ""}, {"config", git_config}, {"remoteUrl", "ext::sh"}}).value,
              app_error("invalid_workspace", "unsupported git URL"));
    EXPECT_EQ(test({{"root", dest.string()}, {"config", git_config}}).value, nullptr);
    Reply no_origin = test({{"root", collections.string()}, {"config", git_config}, {"remoteUrl", " "}});
    EXPECT_EQ(no_origin.value["code"], "sync_error");
    EXPECT_EQ(no_origin.value["message"], "git ls-remote failed");
    EXPECT_EQ(test({{"root", "relative"}, {"config", git_config}}).value, app_error("invalid_path", "path must be absolute"));
}

TEST(SyncCommands, ACloneIsMadeInAStagingFolderAndAFailedOneLeavesNothing) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}});
    InProcess ip;
    const fs::path collections = ip.collections();
    fs::create_directories(collections / "team-api");
    TempFolder::write_at(collections / "team-api/keep.yaml", "kept\n");
    // A git that notes where and how it was asked to clone, leaves a partial file in the folder
    // when the URL is the missing one, then hands over to the real git (PATH without its folder).
    TempFolder bin;
    const fs::path log = bin / "clones.log";
    const std::string missing = (world.tmp / "missing.git").string();
    fake_git(bin, "all=\"$*\"\n"
                  "case \"$all\" in *' clone '*)\n"
                  "  rest=${all#* clone }; printf '%s|%s\\n' \"$2\" \"$rest\" >> '" + log.string() + "'\n"
                  "  case \"$rest\" in *missing.git*) echo partial > \"$2/partial\";; esac;;\n"
                  "esac\nPATH=${PATH#*:} exec git \"$@\"\n");
    PathFirst first(bin.path());
    const fs::path made = fs::canonical(collections) / "team-api-2";

    struct Case { std::string url; bool ok; };
    for (const Case& c : {Case{missing, false}, Case{world.bare.string(), true}}) {
        fs::remove(log);
        Reply r = ip.call("workspace_from_remote", {{"name", "Team API"}, {"config", git_config}, {"remoteUrl", c.url}});
        EXPECT_EQ(r.ok, c.ok) << r.value;
        // git ran in a folder inside a staging folder of the collections folder, which is gone.
        const std::string logged = read_text(log);
        const fs::path ran_in = logged.substr(0, logged.find('|'));
        EXPECT_EQ(logged.substr(logged.find('|')), "|-q -- " + c.url + " .\n");
        EXPECT_EQ(ran_in.parent_path().parent_path(), fs::canonical(collections));
        EXPECT_TRUE(ran_in.parent_path().filename().string().starts_with(".import-")) << ran_in;
        EXPECT_FALSE(fs::exists(ran_in.parent_path()));
        EXPECT_EQ(fs::exists(made / "col/collection.yaml"), c.ok);
        EXPECT_EQ(fs::exists(made), c.ok);
        std::set<std::string> entries;
        for (const auto& entry : fs::directory_iterator(collections)) entries.insert(entry.path().filename().string());
        const std::set<std::string> expected =
            c.ok ? std::set<std::string>{"team-api", "team-api-2"} : std::set<std::string>{"team-api"};
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(read_text(collections / "team-api/keep.yaml"), "kept\n");
        EXPECT_FALSE(fs::exists(collections / "team-api-3"));
    }
}

// Moves the process into a folder for the life of the object.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(old_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path old_;
};

TEST(SyncCommands, TheUrlTestBorrowsNoConfigurationFromTheRepositoryAroundTheProcess) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}});
    InProcess ip;
    // The process's folder lies in a repository that rewrites the URL under test to nowhere.
    TempFolder around;
    git(around.path(), {"init", "-q", "-b", "main"});
    git(around.path(), {"config", "url./no/such/place.git.insteadOf", world.bare.string()});
    const fs::path inside = around / "deep/inside";
    fs::create_directories(inside);
    EXPECT_THROW(git(inside, {"ls-remote", "-q", "--", world.bare.string(), "HEAD"}), std::runtime_error);
    InFolder in(inside);
    Reply r = ip.call("sync_test", {{"root", ""}, {"config", git_config}, {"remoteUrl", world.bare.string()}});
    EXPECT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
}

TEST(SyncCommands, TwoAppliesInOneBridgeRunOneAfterTheOther) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}});
    Sandbox sandbox;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    BridgeSession bridge(sandbox.env());
    const auto reply = [&](int id, const std::string& cmd, const json& args) {
        bridge.send(id, cmd, args);
        auto line = bridge.next_line(std::chrono::seconds(60));
        if (!line || !line->contains("ok")) throw std::runtime_error(line ? line->dump() : "no reply");
        return (*line)["ok"];
    };
    reply(1, "workspace_add", {{"name", "Team"}, {"root", ws.string()}});
    reply(2, "sync_configure", {{"root", ws.string()}, {"config", git_config}, {"remoteUrl", world.bare.string()}});
    set_identity(ws);
    TempFolder::write_at(ws / "col/new.yaml", "n\n");
    const json preview = reply(3, "sync_preview", {{"root", ws.string()}});
    const json args = {{"root", ws.string()}, {"preview", preview}, {"request", {{"push", true}}}};
    bridge.send(4, "sync_apply", args);
    bridge.send(5, "sync_apply", args);
    std::map<int, json> replies;
    for (int i = 0; i < 2; ++i) {
        auto line = bridge.next_line(std::chrono::seconds(60));
        ASSERT_TRUE(line);
        replies[(*line)["id"].get<int>()] = *line;
    }
    const int first = replies[4].contains("ok") ? 4 : 5;
    const int second = first == 4 ? 5 : 4;
    EXPECT_EQ(replies[first]["ok"]["pushed"], json({"col/new.yaml"}));
    EXPECT_EQ(replies[second]["err"], app_error("sync_stale", "the remote changed since the review; review again"));
}

// ---- hostile remotes -------------------------------------------------------------------------

// Pushes, from the other machine, a commit whose collection holds links (one that leads out of
// the workspace, one back into its own folder, one under a synced name to a device) and a
// submodule entry, beside an ordinary edit, with a link at the top of the workspace as well.
// Made by real git.
const std::string request_a2 = "name: a2\nmethod: GET\nurl: http://x/a\n";
void push_links_and_submodule(GitWorld& world) {
    world.catch_up();
    const fs::path other = world.other;
    TempFolder::write_at(other / "col/a.yaml", request_a2);
    fs::create_directory_symlink("../../outside", other / "col/up");
    fs::create_directory_symlink(".", other / "col/loop");
    fs::create_symlink("/dev/zero", other / "col/zero.yaml");
    fs::create_directory_symlink("../outside", other / "evil");
    git(other, {"add", "-A"});
    const std::string commit = trimmed(git(other, {"rev-parse", "HEAD"}));
    git(other, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",col/mod.yaml"});
    git(other, {"commit", "-q", "-m", "links"});
    git(other, {"push", "-q", "origin", "main"});
}

// Links and submodule entries of a remote are left out of the review with a note, and neither the
// apply nor a clone writes them into the workspace: nothing from outside can be listed through
// one, the collection still opens, and the status counts nothing for them.
TEST(SyncCommands, ARemoteWritesNoLinkOrSubmoduleIntoTheWorkspace) {
    Synced s;
    TempFolder::write_at(s.place / "outside/collection.yaml", "name: Outside\n");
    TempFolder::write_at(s.place / "outside/secret.yaml", "name: secret\nmethod: GET\nurl: http://x/\n");
    // Files the collection opens with.
    s.world.push({{"col/collection.yaml", "name: Col\n"}, {"col/x.yaml", "name: x\nmethod: GET\nurl: http://x/\n"},
                  {"col/y.yaml", "name: y\nmethod: GET\nurl: http://x/\n"}});
    ASSERT_TRUE(s.apply(s.preview(), {{"push", false}}).ok);
    push_links_and_submodule(s.world);
    const std::string link = "a link; links are not synced";
    const json skipped = json::array({{{"path", "col/loop"}, {"reason", link}},
                                      {{"path", "col/mod.yaml"}, {"reason", "a submodule; submodules are not synced"}},
                                      {{"path", "col/up"}, {"reason", link}},
                                      {{"path", "col/zero.yaml"}, {"reason", link}}});
    json p = s.preview();
    EXPECT_EQ(p["incoming"], json::array({change("col/a.yaml", "modified", true)}));
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p["skipped"], skipped);

    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json({"col/a.yaml"}));
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), request_a2);
    const auto absent = [](const fs::path& folder) {
        for (const char* entry : {"col/up", "col/loop", "col/zero.yaml", "col/mod.yaml", "evil"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / entry))) << entry;
        }
    };
    absent(s.ws);
    // The shared history keeps them.
    EXPECT_EQ(git(s.world.bare, {"ls-tree", "--name-only", "main", "col/"}),
              "col/a.yaml\ncol/collection.yaml\ncol/loop\ncol/mod.yaml\ncol/up\ncol/x.yaml\ncol/y.yaml\ncol/zero.yaml\n");

    Reply opened = s.ip.call("collection_open", {{"root", (s.ws / "col").string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value.dump().find("secret"), std::string::npos) << opened.value;
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    p = s.preview();
    EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
    EXPECT_EQ(p["skipped"], skipped);

    // A clone of the same remote: the same entries stay out of its folder.
    fs::create_directories(s.ip.collections());
    Reply made = s.ip.call("workspace_from_remote",
                           {{"name", "Clone"}, {"config", git_config}, {"remoteUrl", s.world.bare.string()}});
    ASSERT_TRUE(made.ok) << made.value;
    const fs::path clone = made.value["activeWorkspaceRoot"].get<std::string>();
    EXPECT_EQ(read_text(clone / "col/a.yaml"), request_a2);
    absent(clone);
    EXPECT_EQ(s.ip.call("sync_status", {{"root", clone.string()}}).value["pendingLocal"], 0);
    set_identity(clone);
    Reply again = s.ip.call("sync_preview", {{"root", clone.string()}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["incoming"].size() + again.value["outgoing"].size() + again.value["conflicts"].size(), 0u)
        << again.value;
}

// A path that is a file on one side and a folder on the other, synced or not, is refused before
// anything moves; the user's bytes stay. A folder that holds nothing of the user's gives way.
TEST(SyncCommands, AFileWhereTheOtherSideHasAFolderNeverTakesTheUsersWork) {
    struct Case {
        std::string name;
        std::function<void(Synced&)> setup;  // both sides, up to the review
        json decisions;
        std::string refused;  // the path named, or "" when the apply goes through
        std::string kept;     // a local file that must hold "mine\n" afterwards
    };
    const auto remove_and_push_file = [](Synced& s, const std::string& gone, const std::string& file) {
        s.world.catch_up();
        fs::remove_all(s.world.other / gone);
        TempFolder::write_at(s.world.other / file, "theirs\n");
        s.world.commit_and_push("file for folder");
    };
    const auto take = [](Synced& s) {
        Reply r = s.apply(s.preview(), {{"push", false}});
        if (!r.ok) throw std::runtime_error(r.value.dump());
    };
    const std::vector<Case> cases{
        {"a new file where the user has a folder of never-synced work",
         [](Synced& s) {
             s.world.push({{"col/d", "theirs\n"}});
             s.write("col/d/new.yaml", "mine\n");
         },
         json::array(), "col/d", "col/d/new.yaml"},
        {"a kept edit below a path the remote made a file",
         [&](Synced& s) {
             s.world.push({{"col/d/e.yaml", "e1\n"}});
             take(s);
             remove_and_push_file(s, "col/d", "col/d");
             s.write("col/d/e.yaml", "mine\n");
         },
         json::array({{{"path", "col/d/e.yaml"}, {"resolution", "keepMine"}}}), "col/d", "col/d/e.yaml"},
        {"a new folder where the user has a file of its own",
         [](Synced& s) {
             s.world.push({{"col/d/e.yaml", "theirs\n"}});
             s.write("col/d", "mine\n");
         },
         json::array(), "col/d", "col/d"},
        {"a folder of the remote's own files that became a file",
         [&](Synced& s) {
             s.world.push({{"col/d/readme.txt", "r\n"}});
             take(s);
             remove_and_push_file(s, "col/d", "col/d");
         },
         json::array(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        c.setup(s);
        const json p = s.preview();
        const std::string head = git(s.ws, {"rev-parse", "HEAD"});
        const std::string index = git(s.ws, {"ls-files", "-s"});
        for (bool push : {false, true}) {
            Reply r = s.apply(p, {{"push", push}, {"decisions", c.decisions}});
            if (c.refused.empty()) {
                ASSERT_TRUE(r.ok) << r.value;
                EXPECT_EQ(read_text(s.ws / "col/d"), "theirs\n");
                break;
            }
            EXPECT_EQ(r.value, app_error("sync_error", c.refused + " is a file on one side and a folder on the other; "
                                                                   "keep theirs, or move it and review again"));
            EXPECT_EQ(read_text(s.ws / c.kept), "mine\n");
            EXPECT_EQ(git(s.ws, {"rev-parse", "HEAD"}), head);
            EXPECT_EQ(git(s.ws, {"ls-files", "-s"}), index);
        }
    }
}

// Once the user's folder is out of the way, the remote's file comes in.
TEST(SyncCommands, AFileThatFoundAFolderComesInOnceTheFolderMoved) {
    Synced s;
    s.world.push({{"col/d", "theirs\n"}});
    s.write("col/d/new.yaml", "mine\n");
    ASSERT_EQ(s.apply(s.preview(), {{"push", true}}).value["code"], "sync_error");
    fs::rename(s.ws / "col/d", s.ws / "col/moved");
    Reply applied = s.apply(s.preview(), {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pushed"], json({"col/moved/new.yaml"}));
    EXPECT_EQ(read_text(s.ws / "col/d"), "theirs\n");
    EXPECT_EQ(s.world.remote_file("col/moved/new.yaml"), "mine\n");
}

// Waits until a file exists (another process makes it), up to a minute.
bool wait_for_file(const fs::path& file) {
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// An apply killed (kill -9) right after the remote's files were written leaves a file kept local
// with the user's bytes and no link in the collection; a new review and apply finish the work.
TEST(SyncCommands, AnApplyKilledHalfWayKeepsTheKeptFileAndWritesNoLink) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}, {"col/a.yaml", "a1\n"}, {"col/x.yaml", "x1\n"}});
    Sandbox sandbox;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    // A git that, while `block` exists, is asked to move the branch (the step after the remote's
    // files are written), says so with its process id instead and then waits to be killed with
    // the program.
    TempFolder bin;
    const fs::path block = bin / "block";
    const fs::path marker = bin / "checked-out";
    fake_git(bin, "case \" $* \" in *' update-ref '*) if [ -e '" + block.string() + "' ]; then\n"
                  "  echo $$ > '" + marker.string() + ".tmp'; mv '" + marker.string() + ".tmp' '" + marker.string() + "'\n"
                  "  exec sleep 600\nfi;;\nesac\nPATH=${PATH#*:} exec git \"$@\"\n");
    PathFirst first(bin.path());
    std::optional<BridgeSession> bridge(std::in_place, sandbox.env());
    int id = 0;
    const auto reply = [&](const std::string& cmd, const json& args) {
        bridge->send(++id, cmd, args);
        auto line = bridge->next_line(std::chrono::seconds(60));
        if (!line || !line->contains("ok")) throw std::runtime_error(line ? line->dump() : "no reply");
        return (*line)["ok"];
    };
    reply("workspace_add", {{"name", "Team"}, {"root", ws.string()}});
    reply("sync_configure", {{"root", ws.string()}, {"config", git_config}, {"remoteUrl", world.bare.string()}});
    set_identity(ws);
    world.catch_up();
    TempFolder::write_at(world.other / "col/a.yaml", "a2\n");
    TempFolder::write_at(world.other / "col/x.yaml", "x-theirs\n");
    fs::create_directory_symlink("../../outside", world.other / "col/up");
    world.commit_and_push("theirs");
    TempFolder::write_at(ws / "col/x.yaml", "mine\n");
    const json keep_mine = {{"push", false}, {"decisions", {{{"path", "col/x.yaml"}, {"resolution", "keepMine"}}}}};
    json p = reply("sync_preview", {{"root", ws.string()}});
    ASSERT_EQ(p["conflicts"].size(), 1u) << p;

    TempFolder::write_at(block, "");
    bridge->send(++id, "sync_apply", {{"root", ws.string()}, {"preview", p}, {"request", keep_mine}});
    ASSERT_TRUE(wait_for_file(marker));
    bridge.reset();  // SIGKILL
    ::kill(std::stoi(read_text(marker)), SIGKILL);
    fs::remove(block);
    EXPECT_EQ(read_text(ws / "col/x.yaml"), "mine\n");
    EXPECT_EQ(read_text(ws / "col/a.yaml"), "a2\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "col/up")));

    bridge.emplace(sandbox.env());
    p = reply("sync_preview", {{"root", ws.string()}});
    ASSERT_EQ(p["conflicts"].size(), 1u) << p;
    const json applied = reply("sync_apply", {{"root", ws.string()}, {"preview", p}, {"request", keep_mine}});
    EXPECT_EQ(applied["pulled"], json::array());
    EXPECT_EQ(read_text(ws / "col/x.yaml"), "mine\n");
    EXPECT_EQ(git(ws, {"show", "HEAD:col/x.yaml"}), "x-theirs\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "col/up")));
    p = reply("sync_preview", {{"root", ws.string()}});
    EXPECT_EQ(p["outgoing"], json::array({change("col/x.yaml", "modified")}));
}

// Without a usable libcrypto no file can be hashed: each command that compares files fails with
// an error naming the library, and an apply never takes a review without marks as current.
TEST(SyncCommands, WithoutLibcryptoHashingFailsNamingTheLibrary) {
    GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}});
    Sandbox sandbox;
    TempFolder place;
    const fs::path ws = place / "ws";
    const fs::path bucket = place / "bucket";
    fs::create_directory(ws);
    fs::create_directories(bucket / "col");
    TempFolder::write_at(bucket / "col/collection.yaml", "c\n");
    const auto invoke = [&](const std::string& cmd, const json& args, const Environment& env = {}) {
        const ProgramResult r = sandbox.invoke(cmd, args.dump(), env);
        return std::make_pair(r.exit_code, json::parse(r.out));
    };
    ASSERT_EQ(invoke("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).first, 0);
    ASSERT_EQ(invoke("sync_configure", {{"root", ws.string()}, {"config", git_config}, {"remoteUrl", world.bare.string()}})
                  .first,
              0);
    ASSERT_EQ(invoke("workspace_add", {{"name", "Bucket"}, {"root", bucket.string()}}).first, 0);
    // The bucket's configuration goes into the settings by hand: the status needs no secret.
    json settings = json::parse(read_text(sandbox.settings_file()));
    for (json& workspace : settings["workspaces"]) {
        if (workspace["root"] == bucket.string()) {
            workspace["sync"] = {{"auto", "off"}, {"kind", "s3"}, {"endpoint", "http://127.0.0.1:9"},
                                 {"region", "auto"}, {"bucket", "b"}, {"prefix", ""}, {"accessKeyId", "AK"},
                                 {"secretRef", "kelvanore/sync/b/AK"}, {"pathStyle", true}};
        }
    }
    TempFolder::write_at(sandbox.settings_file(), settings.dump());
    set_identity(ws);
    TempFolder::write_at(ws / "col/new.yaml", "n\n");
    const std::string head = world.remote_head();

    const fs::path libraries = place / "broken-libraries";
    TempFolder::write_at(libraries / "libcrypto.so.3", "not a library");
    const Environment broken{{"LD_LIBRARY_PATH", libraries.string()}};
    const json review = {{"incoming", json::array()}, {"outgoing", json::array({change("col/new.yaml", "added")})},
                         {"conflicts", json::array()}, {"remoteRev", head}, {"localRev", ""}};
    const std::pair<std::string, json> calls[] = {
        {"sync_preview", {{"root", ws.string()}}},
        {"sync_apply", {{"root", ws.string()}, {"preview", review}, {"request", {{"push", true}}}}},
        {"sync_status", {{"root", bucket.string()}}},
    };
    for (const auto& [cmd, args] : calls) {
        auto [code, reply] = invoke(cmd, args, broken);
        EXPECT_EQ(code, 1) << cmd << ": " << reply;
        const std::string detail = reply.value("detail", "");
        reply.erase("detail");
        EXPECT_EQ(reply, json({{"code", "sync_error"}, {"message", "cannot compute SHA-256 with libcrypto.so.3"}})) << cmd;
        EXPECT_TRUE(detail.starts_with("cannot load libcrypto.so.3: ")) << cmd << ": " << detail;
    }
    EXPECT_EQ(world.remote_head(), head);
    // With the library the same review is refused as stale, and a new one applies.
    auto [code, reply] = invoke("sync_apply", calls[1].second);
    EXPECT_EQ(reply, app_error("sync_stale", "your local files changed since the review; review again"));
    EXPECT_EQ(invoke("sync_status", {{"root", bucket.string()}}).first, 0);
}

// ---- every road takes the same entries -------------------------------------------------------

// A path "col/d0/d1/.../d{n-1}/deep.yaml" of n folders below the collection.
std::string deep_path(int folders, const std::string& collection = "col") {
    std::string path = collection + "/";
    for (int i = 0; i < folders; ++i) path += "d" + std::to_string(i) + "/";
    return path + "deep.yaml";
}

std::size_t nothing_left(const json& p) { return p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(); }

// Files at any depth below a collection's "environments" folder (which the loader does not walk
// for requests) come in and go out, and once synced are never a phantom deletion: the apply
// sends no deletion of a file that the workspace holds and the status counts nothing.
TEST(SyncCommands, FilesAtAnyDepthSyncBothWaysAndAreNeverPhantomDeletions) {
    for (int folders : {100}) {
        SCOPED_TRACE(folders);
        Synced s;
        const std::string theirs = deep_path(folders, "col/environments");
        s.world.push({{theirs, "deep\n"}});
        json p = s.preview();
        EXPECT_EQ(p["incoming"], json::array({change(theirs, "added", true)}));
        Reply applied = s.apply(p, {{"push", true}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value["pulled"], json({theirs}));
        EXPECT_EQ(read_text(s.ws / theirs), "deep\n");
        p = s.preview();
        EXPECT_EQ(nothing_left(p), 0u) << p;
        EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);

        const std::string mine = deep_path(folders, "col/environments/mine");
        s.write(mine, "mine\n");
        p = s.preview();
        EXPECT_EQ(p["outgoing"], json::array({change(mine, "added")}));
        applied = s.apply(p, {{"push", true}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value["pushed"], json({mine}));
        EXPECT_EQ(applied.value["deletedRemote"], json::array());
        EXPECT_EQ(s.world.remote_file(theirs), "deep\n");
        EXPECT_EQ(s.world.remote_file(mine), "mine\n");
        EXPECT_EQ(nothing_left(s.preview()), 0u);
    }
}

// The loader refuses a request file more than 32 folders below its collection folder and a file
// over 64 MiB, and the collection would not open with one: such a file of the remote's is named
// under skipped and never written (the user's own version of it stays), the user's own is never
// pushed, neither is a deletion on either side, and the status counts none of them. At the limits
// (32 folders, and any depth below "environments", which the loader does not walk) files come in.
TEST(SyncCommands, FilesTheLoaderRefusesAreNamedAndNeitherPulledPushedNorDeleted) {
    Synced s;
    const std::string big(model::max_model_file_bytes + 1, 'b');
    const std::string at_limit = deep_path(32);
    const std::string too_deep = deep_path(33);
    const std::string environments = deep_path(40, "col/environments");
    const std::string mine_deep = deep_path(32, "col/mine");
    const std::string too_deep_reason = "more than 32 folders below its collection folder; the collection would not open with it";
    const std::string too_large_reason = "larger than 64 MiB; the collection would not open with it";
    s.world.push({{at_limit, "in\n"}, {too_deep, "deep\n"}, {environments, "env\n"}, {"col/big.yaml", big},
                  {"col/a.yaml", big}});
    s.write(mine_deep, "mine\n");
    s.write("col/mine-big.yaml", big);
    const json skipped = json::array({{{"path", "col/a.yaml"}, {"reason", too_large_reason}},
                                      {{"path", "col/big.yaml"}, {"reason", too_large_reason}},
                                      {{"path", too_deep}, {"reason", too_deep_reason}},
                                      {{"path", "col/mine-big.yaml"}, {"reason", too_large_reason}},
                                      {{"path", mine_deep}, {"reason", too_deep_reason}}});
    json p = s.preview();
    EXPECT_EQ(p["incoming"], json::array({change(at_limit, "added", true), change(environments, "added", true)}));
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p.value("skipped", json()), skipped);
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json({at_limit, environments}));
    EXPECT_EQ(applied.value["pushed"], json::array());
    EXPECT_EQ(applied.value["deletedLocal"], json::array());
    EXPECT_EQ(applied.value["deletedRemote"], json::array());
    EXPECT_EQ(read_text(s.ws / at_limit), "in\n");
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a1\n");
    EXPECT_FALSE(fs::exists(s.ws / too_deep));
    EXPECT_FALSE(fs::exists(s.ws / "col/big.yaml"));
    EXPECT_EQ(read_text(s.ws / mine_deep), "mine\n");
    EXPECT_EQ(fs::file_size(s.ws / "col/mine-big.yaml"), big.size());
    EXPECT_EQ(s.world.remote_file(too_deep), "deep\n");
    EXPECT_EQ(s.world.remote_file("col/a.yaml").size(), big.size());
    EXPECT_THROW(s.world.remote_file(mine_deep), std::runtime_error);
    EXPECT_THROW(s.world.remote_file("col/mine-big.yaml"), std::runtime_error);
    // Neither a pending change nor a phantom deletion afterwards.
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    p = s.preview();
    EXPECT_EQ(nothing_left(p), 0u) << p;
    EXPECT_EQ(p.value("skipped", json()), skipped);
}

// Replaces a path of the other machine with a link and pushes.
void push_link(GitWorld& world, const std::string& path, const std::string& target) {
    world.catch_up();
    fs::remove_all(world.other / path);
    fs::create_directories((world.other / path).parent_path());
    fs::create_directory_symlink(target, world.other / path);
    world.commit_and_push("link");
}

// A link of the remote where the user has a folder stops nothing and takes none of the user's work:
// the user's files below it are named under skipped, neither pushed (which would take the remote's
// link away) nor deleted, and every other change syncs; once the folder is moved, its files go up.
// The link is never written.
TEST(SyncCommands, ARemoteLinkOverTheUsersFolderNamesTheUsersFilesAndStopsNothing) {
    const std::string link = "a link; links are not synced";
    const std::string behind = "behind a link or submodule of the remote; nothing is synced through one";
    {
        SCOPED_TRACE("a folder of never-synced work");
        Synced s;
        s.write("col/newdir/mine.yaml", "mine\n");
        s.write("col/other.yaml", "other\n");
        push_link(s.world, "col/newdir", "/etc");
        json p = s.preview();
        EXPECT_EQ(p["outgoing"], json::array({change("col/other.yaml", "added")}));
        EXPECT_EQ(p["conflicts"], json::array());
        EXPECT_EQ(p.value("skipped", json()), json::array({skip("col/newdir", link), skip("col/newdir/mine.yaml", behind)}));
        EXPECT_EQ(pending(s), 1);
        Reply applied = s.apply(p, {{"push", true}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value["pushed"], json({"col/other.yaml"}));
        EXPECT_EQ(read_text(s.ws / "col/newdir/mine.yaml"), "mine\n");
        EXPECT_EQ(git(s.world.bare, {"ls-tree", "main", "col/newdir"}).substr(0, 6), "120000");
        EXPECT_EQ(pending(s), 0);
        EXPECT_EQ(nothing_left(s.preview()), 0u);
        fs::rename(s.ws / "col/newdir", s.ws / "col/moved");
        applied = s.apply(s.preview(), {{"push", true}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value["pushed"], json({"col/moved/mine.yaml"}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.ws / "col/newdir")));
    }
    {
        SCOPED_TRACE("a synced folder the remote made a link");
        Synced s;
        s.world.push({{"col/sub/b.yaml", "b1\n"}, {"col/sub/c.yaml", "c1\n"}});
        ASSERT_TRUE(s.apply(s.preview(), {{"push", false}}).ok);
        push_link(s.world, "col/sub", "/etc");
        s.write("col/sub/b.yaml", "my edit\n");
        const json p = s.preview();
        EXPECT_EQ(p["incoming"], json::array());
        EXPECT_EQ(p["conflicts"], json::array());
        EXPECT_EQ(p.value("skipped", json()), json::array({skip("col/sub", link), skip("col/sub/b.yaml", behind),
                                                           skip("col/sub/c.yaml", behind)}));
        EXPECT_EQ(pending(s), 0);
        Reply applied = s.apply(p, {{"push", true}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value, json({{"pulled", json::array()}, {"pushed", json::array()},
                                       {"deletedLocal", json::array()}, {"deletedRemote", json::array()}}));
        EXPECT_EQ(read_text(s.ws / "col/sub/b.yaml"), "my edit\n");
        EXPECT_EQ(read_text(s.ws / "col/sub/c.yaml"), "c1\n");
        EXPECT_EQ(git(s.world.bare, {"ls-tree", "main", "col/sub"}).substr(0, 6), "120000");
        EXPECT_EQ(nothing_left(s.preview()), 0u);
    }
}

// The remote's files behind a link of the user's are named, nothing is written through the link,
// and the status agrees with the review before and after the apply.
TEST(SyncCommands, FilesBehindTheUsersOwnLinkAreNamedAndNothingIsWrittenThroughIt) {
    Synced s;
    fs::create_directories(s.place / "outside");
    fs::create_directory_symlink(s.place / "outside", s.ws / "col/d");
    s.world.push({{"col/d/x.yaml", "x\n"}});
    const json skipped = json::array({{{"path", "col/d"}, {"reason", "a link; links are not synced"}},
                                      {{"path", "col/d/x.yaml"}, {"reason", "behind a link; nothing is synced through a link"}}});
    json p = s.preview();
    EXPECT_EQ(nothing_left(p), 0u) << p;
    EXPECT_EQ(p.value("skipped", json()), skipped);
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json::array());
    EXPECT_FALSE(fs::exists(s.place / "outside/x.yaml"));
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    p = s.preview();
    EXPECT_EQ(nothing_left(p), 0u) << p;
    EXPECT_EQ(p.value("skipped", json()), skipped);
    EXPECT_EQ(s.world.remote_file("col/d/x.yaml"), "x\n");
}

// A name with a line break is carried by no road: the review names the remote's file and the
// user's own under skipped with the reason, the apply writes neither, and the status counts neither;
// a clone takes such names out of its folder, as it does those with a backslash or a colon.
TEST(SyncCommands, NamesWithALineBreakAreNamedAndNeverWritten) {
    Synced s;
    s.world.push({{"col/n\nl.yaml", "theirs\n"}, {"col/a.yaml", "a2\n"}});
    s.write("col/u\nv.yaml", "mine\n");
    const std::string reason = "the name holds a line break";
    const json p = s.preview();
    EXPECT_EQ(p["incoming"], json::array({change("col/a.yaml", "modified", true)}));
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p.value("skipped", json()), json::array({{{"path", "col/n\nl.yaml"}, {"reason", reason}},
                                         {{"path", "col/u\nv.yaml"}, {"reason", reason}}}));
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json({"col/a.yaml"}));
    EXPECT_FALSE(fs::exists(s.ws / "col/n\nl.yaml"));
    EXPECT_EQ(read_text(s.ws / "col/u\nv.yaml"), "mine\n");
    EXPECT_THROW(s.world.remote_file("col/u\nv.yaml"), std::runtime_error);
    EXPECT_EQ(s.world.remote_file("col/n\nl.yaml"), "theirs\n");
    EXPECT_EQ(s.ip.call("sync_status", {{"root", s.ws.string()}}).value["pendingLocal"], 0);

    // Nor does a clone of the remote keep one, nor a name with a backslash or a colon, in its folder.
    s.world.push({{"col/b\\s.yaml", "backslash\n"}, {"col/c:d.yaml", "colon\n"}, {"col/deep/e\nf.yaml", "deep\n"}});
    fs::create_directories(s.ip.collections());
    Reply made = s.ip.call("workspace_from_remote", {{"name", "Clone"}, {"config", git_config}, {"remoteUrl", s.world.bare.string()}});
    ASSERT_TRUE(made.ok) << made.value;
    const fs::path clone = made.value["activeWorkspaceRoot"].get<std::string>();
    EXPECT_EQ(read_text(clone / "col/a.yaml"), "a2\n");
    for (const char* name : {"col/n\nl.yaml", "col/b\\s.yaml", "col/c:d.yaml", "col/deep"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(clone / name))) << name;
    }
    EXPECT_EQ(s.ip.call("sync_status", {{"root", clone.string()}}).value["pendingLocal"], 0);
}

// ---- one class per path -----------------------------------------------------------------------

// A synced file that the remote turned into a submodule entry or a link, and an entry there under
// a name that no synced file takes, are named under skipped and nowhere else: neither pulled,
// pushed nor deleted, the user's file there (an edit of it too) stays as it is, every other change
// of both sides syncs, and the status counts what the review shows; a link that the user puts at
// the submodule entry's place stops nothing either.
TEST(SyncCommands, ARemoteFileTurnedIntoASubmoduleOrALinkIsNamedOnceAndTheRestSyncs) {
    Synced s;
    s.world.catch_up();
    const fs::path other = s.world.other;
    fs::remove(other / "col/y.yaml");
    fs::create_symlink("x.yaml", other / "col/y.yaml");
    TempFolder::write_at(other / "col/x.yaml", "x2\n");
    TempFolder::write_at(other / "col/b\\s.yaml", "backslash\n");
    git(other, {"rm", "-q", "--cached", "col/a.yaml"});
    fs::remove(other / "col/a.yaml");
    git(other, {"add", "-A"});
    const std::string commit = trimmed(git(other, {"rev-parse", "HEAD"}));
    git(other, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",col/a.yaml"});
    git(other, {"commit", "-q", "-m", "a submodule and a link over files"});
    git(other, {"push", "-q", "origin", "main"});
    s.write("col/y.yaml", "y-mine\n");
    s.write("col/c.yaml", "c\n");

    json skipped = json::array({skip("col/a.yaml", "a submodule; submodules are not synced"),
                                skip("col/b\\s.yaml", "the name holds a backslash, which a Windows machine cannot hold"),
                                skip("col/y.yaml", "a link; links are not synced")});
    json p = s.preview();
    EXPECT_EQ(lists_of(p), json({json::array({change("col/x.yaml", "modified", true)}),
                                 json::array({change("col/c.yaml", "added")}), json::array(), skipped}));
    EXPECT_EQ(pending(s), 1);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value, json({{"pulled", {"col/x.yaml"}}, {"pushed", {"col/c.yaml"}},
                                   {"deletedLocal", json::array()}, {"deletedRemote", json::array()}}));
    EXPECT_EQ(read_text(s.ws / "col/a.yaml"), "a1\n");
    EXPECT_EQ(read_text(s.ws / "col/y.yaml"), "y-mine\n");
    EXPECT_EQ(read_text(s.ws / "col/x.yaml"), "x2\n");
    EXPECT_FALSE(fs::exists(s.ws / "col/b\\s.yaml"));
    // The shared history keeps the remote's entries as they were.
    const std::string tree = git(s.world.bare, {"ls-tree", "main", "col/a.yaml", "col/y.yaml", "col/c.yaml"});
    EXPECT_EQ(tree.substr(0, 6), "160000") << tree;
    EXPECT_NE(tree.find("120000 blob"), std::string::npos) << tree;
    EXPECT_EQ(s.world.remote_file("col/c.yaml"), "c\n");
    EXPECT_EQ(pending(s), 0);
    p = s.preview();
    EXPECT_EQ(lists_of(p), json({json::array(), json::array(), json::array(), skipped}));

    // The user puts a link where the remote keeps its submodule entry, and the remote moves that
    // entry on: no git child of the sync looks into the submodule (a fetch, a status would fail
    // on the link), and the rest syncs.
    fs::remove(s.ws / "col/a.yaml");
    fs::create_symlink("x.yaml", s.ws / "col/a.yaml");
    s.world.catch_up();
    TempFolder::write_at(other / "col/x.yaml", "x3\n");
    git(other, {"add", "-A", "--", "col/x.yaml"});
    git(other, {"commit", "-q", "-m", "x3"});
    const std::string moved_on = trimmed(git(other, {"rev-parse", "HEAD"}));
    git(other, {"update-index", "--cacheinfo", "160000," + moved_on + ",col/a.yaml"});
    git(other, {"commit", "-q", "-m", "the submodule moved on"});
    git(other, {"push", "-q", "origin", "main"});
    // The user's link is named (the remote's entry there is no file either).
    skipped[0] = skip("col/a.yaml", "a link; links are not synced");
    p = s.preview();
    EXPECT_EQ(lists_of(p), json({json::array({change("col/x.yaml", "modified", true)}), json::array(), json::array(), skipped}));
    EXPECT_EQ(pending(s), 0);
    applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(read_text(s.ws / "col/x.yaml"), "x3\n");
    EXPECT_TRUE(fs::is_symlink(s.ws / "col/a.yaml"));
    EXPECT_EQ(lists_of(s.preview()), json({json::array(), json::array(), json::array(), skipped}));
}

// A synced file that the user replaced by a FIFO is named under skipped: it is neither pushed as a
// deletion nor written over, the remote keeps its file, and the other changes of both sides sync.
TEST(SyncCommands, AFileTheUserReplacedByAFifoIsNamedAndTheRestSyncs) {
    Synced s;
    fs::remove(s.ws / "col/a.yaml");
    ASSERT_EQ(::mkfifo((s.ws / "col/a.yaml").c_str(), 0600), 0);
    s.world.push({{"col/x.yaml", "x2\n"}});
    s.write("col/y.yaml", "y2\n");
    const json skipped = json::array({skip("col/a.yaml", "a FIFO, not a file; the collection would not open with it")});
    json p = s.preview();
    EXPECT_EQ(lists_of(p), json({json::array({change("col/x.yaml", "modified", true)}),
                                 json::array({change("col/y.yaml", "modified")}), json::array(), skipped}));
    EXPECT_EQ(pending(s), 1);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value, json({{"pulled", {"col/x.yaml"}}, {"pushed", {"col/y.yaml"}},
                                   {"deletedLocal", json::array()}, {"deletedRemote", json::array()}}));
    EXPECT_EQ(s.world.remote_file("col/a.yaml"), "a1\n");
    EXPECT_EQ(s.world.remote_file("col/y.yaml"), "y2\n");
    struct stat st{};
    ASSERT_EQ(::lstat((s.ws / "col/a.yaml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(pending(s), 0);
    EXPECT_EQ(lists_of(s.preview()), json({json::array(), json::array(), json::array(), skipped}));
}

// An apply that fails half way (a file it cannot write) leaves what it did in place; the review,
// the status and the next apply then agree on what is left: the files it wrote are no change on
// either side, and the user's own edit is the one pending change.
TEST(SyncCommands, AfterAnApplyThatFailsHalfWayTheReviewTheStatusAndTheApplyAgree) {
    Synced s;
    const std::string big(std::size_t{2} << 20, 'b');
    s.world.push({{"col/f1/r1.yaml", "1\n"}, {"col/f1/r2.yaml", "2\n"}, {"col/f2/big.yaml", big}, {"col/f3/r3.yaml", "3\n"}});
    s.write("col/y.yaml", "y2\n");
    json p = s.preview();
    ASSERT_EQ(p["incoming"].size(), 4u) << p;
    {
        FileSizeLimit limit(std::size_t{1} << 20);
        Reply failed = s.apply(p, {{"push", true}});
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.value["code"], "io_error") << failed.value;
        EXPECT_NE(failed.value["message"].get<std::string>().find("col/f2/big.yaml"), std::string::npos) << failed.value;
    }
    EXPECT_EQ(read_text(s.ws / "col/f1/r1.yaml"), "1\n");
    p = s.preview();
    EXPECT_EQ(lists_of(p), json({json::array({change("col/f2/big.yaml", "added", true), change("col/f3/r3.yaml", "added", true)}),
                                 json::array({change("col/y.yaml", "modified")}), json::array(), json()}));
    EXPECT_EQ(pending(s), 1);
    Reply applied = s.apply(p, {{"push", true}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"], json({"col/f2/big.yaml", "col/f3/r3.yaml"}));
    EXPECT_EQ(applied.value["pushed"], json({"col/y.yaml"}));
    EXPECT_EQ(pending(s), 0);
}

// Every file below a folder whose bytes hold `text`, as paths from the folder.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && read_text(entry.path()).find(text) != std::string::npos) {
            out.push_back(entry.path().lexically_relative(folder).string());
        }
    }
    return out;
}

// A configuration that fails leaves nothing it wrote: no repository it made, no "origin" or
// line-ending setting it changed, no refs or files it fetched or checked out, no ignore line, and
// so no credential of the URL anywhere in the folder.
TEST(SyncCommands, AFailedConfigurationTakesBackEverythingItWrote) {
    const std::string token_url = "http://user:TOKEN@127.0.0.1:1/repo.git";
    {
        SCOPED_TRACE("a folder without a repository, a remote that cannot be reached");
        Synced s(false);
        s.write("notes.txt", "mine\n");
        EXPECT_EQ(s.configure(token_url).value["message"], "git fetch failed");
        EXPECT_FALSE(fs::exists(s.ws / ".git"));
        EXPECT_FALSE(fs::exists(s.ws / ".gitignore"));
        EXPECT_EQ(read_text(s.ws / "notes.txt"), "mine\n");
    }
    {
        SCOPED_TRACE("a repository of the user's with its own origin and settings");
        Synced s(false);
        git(s.ws, {"init", "-q", "-b", "main"});
        git(s.ws, {"remote", "add", "origin", "/elsewhere.git"});
        git(s.ws, {"config", "core.autocrlf", "input"});
        s.write(".gitignore", "build/");
        const std::string config = read_text(s.ws / ".git/config");
        EXPECT_EQ(s.configure(token_url).value["message"], "git fetch failed");
        EXPECT_EQ(read_text(s.ws / ".git/config"), config);
        EXPECT_EQ(files_holding(s.ws, "TOKEN"), std::vector<std::string>());
        EXPECT_EQ(read_text(s.ws / ".gitignore"), "build/");
        // With no origin before, none after, nor the refs fetched from it.
        git(s.ws, {"remote", "remove", "origin"});
        git(s.ws, {"config", "--unset", "core.autocrlf"});
        const std::string bare = read_text(s.ws / ".git/config");
        EXPECT_EQ(s.configure(token_url).value["message"], "git fetch failed");
        EXPECT_EQ(read_text(s.ws / ".git/config"), bare);
    }
    {
        SCOPED_TRACE("a folder that is no workspace, after the remote's files were checked out");
        Synced s(false);
        s.world.push({{"col/collection.yaml", "c\n"}, {"col/a.yaml", "a\n"}});
        const fs::path elsewhere = s.place / "elsewhere";
        fs::create_directory(elsewhere);
        Reply r = s.ip.call("sync_configure",
                            {{"root", elsewhere.string()}, {"config", git_config}, {"remoteUrl", s.world.bare.string()}});
        EXPECT_EQ(r.value, app_error("workspace_not_found", "workspace not found"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}


// A pull with attributes from each place git reads them: the files that git's checkout converts
// are written converted, a local file is hashed as git hashes it (the apply's check against the
// review passes, and a file whose only difference git takes away on its way in is no change),
// and a file changed, one added and one deleted locally stay local work.
TEST(SyncCommands, APullConvertsAndHashesAsGitDoesWhereverTheAttributesAre) {
    struct AttributeCase {
        const char* name;
        std::function<void(Synced&)> attributes;
        std::vector<std::pair<std::string, std::string>> remote;  // pushed with col/a.yaml's new text
        std::string remote_a;
        std::string local_x;
        std::string disk_a;  // "{id}" stands for the remote blob's id
        std::vector<std::string> outgoing;  // "path kind", after the pull
    };
    const AttributeCase cases[] = {
        {"none", [](Synced&) {}, {}, "a2\n", "x2\n", "a2\n",
         {"col/new.yaml added", "col/x.yaml modified", "col/y.yaml deleted"}},
        {"the repository's info/attributes", [](Synced& s) { s.write(".git/info/attributes", "*.yaml eol=crlf\n"); },
         {}, "a2\n", "x1\r\n", "a2\r\n", {"col/new.yaml added", "col/y.yaml deleted"}},
        {"the attributes file of git's configuration",
         [](Synced& s) {
             TempFolder::write_at(s.place / "attributes", "*.yaml ident\n");
             git(s.ws, {"config", "core.attributesFile", (s.place / "attributes").string()});
         },
         {}, "$Id$\n", "x2\n", "$Id: {id} $\n", {"col/new.yaml added", "col/x.yaml modified", "col/y.yaml deleted"}},
        // The pull brings the file along; the next review hashes by it.
        {"the remote's .gitattributes", [](Synced&) {}, {{".gitattributes", "*.yaml eol=crlf\n"}}, "a2\n", "x1\r\n",
         "a2\r\n", {"col/new.yaml added", "col/y.yaml deleted"}},
        // Hashing reads it; the checkout reads the index's.
        {"a .gitattributes of the working folder alone", [](Synced& s) { s.write(".gitattributes", "*.yaml eol=crlf\n"); },
         {}, "a2\n", "x1\r\n", "a2\n", {"col/new.yaml added", "col/y.yaml deleted"}},
        // Every git child runs with core.autocrlf=false: the repository's own setting converts
        // nothing, on the review's road and the apply's alike.
        {"core.autocrlf of the repository", [](Synced& s) { git(s.ws, {"config", "core.autocrlf", "input"}); }, {},
         "a2\n", "x1\r\n", "a2\n", {"col/new.yaml added", "col/x.yaml modified", "col/y.yaml deleted"}},
    };
    const auto changes = [](const std::vector<std::string>& lines) {
        json out = json::array();
        for (const std::string& line : lines) out.push_back(change(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)));
        return out;
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        c.attributes(s);
        std::vector<std::pair<std::string, std::string>> pushed = c.remote;
        pushed.emplace_back("col/a.yaml", c.remote_a);
        s.world.push(pushed);
        s.write("col/x.yaml", c.local_x);
        s.write("col/new.yaml", "n\n");
        fs::remove(s.ws / "col/y.yaml");
        const json p = s.preview();
        ASSERT_EQ(p["incoming"], json::array({change("col/a.yaml", "modified", true)}));
        Reply applied = s.apply(p, {{"push", false}});
        ASSERT_TRUE(applied.ok) << applied.value;
        EXPECT_EQ(applied.value, json({{"pulled", {"col/a.yaml"}},
                                       {"pushed", json::array()},
                                       {"deletedLocal", json::array()},
                                       {"deletedRemote", json::array()}}));
        std::string disk_a = c.disk_a;
        if (const std::size_t at = disk_a.find("{id}"); at != std::string::npos) {
            disk_a.replace(at, 4, trimmed(git(s.world.bare, {"rev-parse", "main:col/a.yaml"})));
        }
        EXPECT_EQ(read_text(s.ws / "col/a.yaml"), disk_a);
        EXPECT_EQ(read_text(s.ws / "col/x.yaml"), c.local_x);
        EXPECT_EQ(read_text(s.ws / "col/new.yaml"), "n\n");
        EXPECT_FALSE(fs::exists(s.ws / "col/y.yaml"));
        const json after = s.preview();
        EXPECT_EQ(after["incoming"], json::array());
        EXPECT_EQ(after["conflicts"], json::array());
        EXPECT_EQ(after["outgoing"], changes(c.outgoing));
    }
}
}  // namespace
}  // namespace kv::test
