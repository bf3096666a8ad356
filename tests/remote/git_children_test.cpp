// The git children of sync: how many a review and a pull start, and that none outlives the
// program. The program killed (kill -9) in the middle of git applies of 2,000 files, many times
// over: nothing of git goes on running in the workspace after the program is gone, and the review
// that follows sees the repository as the killed apply left it: every file whole, in its old or
// its new version, nothing outgoing and no conflict, where the user edited nothing.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "remote/git_world.hpp"
#include "support/bridge_session.hpp"
#include "support/in_process.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const json git_sync_config = {{"auto", "off"}, {"kind", "git"}};
constexpr int file_count = 2000;

std::string request_path(int i) { return "col/f" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".yaml"; }

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The processes, other than this one, that still run (not a zombie) with the workspace on their
// command line or as their working folder: "pid: command line".
std::vector<std::string> processes_in(const fs::path& ws) {
    std::vector<std::string> found;
    const std::string folder = ws.string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) == ::getpid()) continue;
        const fs::path dir = fs::path("/proc") / name;
        const std::string stat = slurp(dir / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        std::string cmdline = slurp(dir / "cmdline");
        for (char& c : cmdline) {
            if (c == '\0') c = ' ';
        }
        std::error_code ec;
        const std::string cwd = fs::read_symlink(dir / "cwd", ec).string();
        const bool inside = !ec && (cwd == folder || cwd.starts_with(folder + "/"));
        if (inside || cmdline.find(folder) != std::string::npos) found.push_back(name + ": " + cmdline);
    }
    ::closedir(proc);
    return found;
}

// The processes of the workspace that are still there once the kernel has ended what the kill
// ended: a process that the kill reached may take a while to go on a busy machine (one in the
// middle of a flush to the disk goes when that is done), one that nothing ends never does.
std::vector<std::string> processes_left(const fs::path& ws) {
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<std::string> left = processes_in(ws);
        if (left.empty() || Clock::now() >= give_up) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct Bridge {
    BridgeSession session;
    int id = 0;
    explicit Bridge(const Environment& env) : session(env) {}
    json call(const std::string& cmd, const json& args) {
        session.send(++id, cmd, args);
        for (;;) {
            auto line = session.next_line(std::chrono::seconds(120));
            if (!line) throw std::runtime_error("no reply to " + cmd);
            if (line->contains("id") && (*line)["id"] == id) return *line;
        }
    }
};

TEST(GitChildren, AProgramKilledDuringAnApplyLeavesNoGitRunningAndASoundReview) {
    GitWorld world;
    std::vector<std::pair<std::string, std::string>> files{{"col/collection.yaml", "name: col\n"}};
    for (int i = 0; i < file_count; ++i) files.emplace_back(request_path(i), "v: 1\n");
    world.push(files, "seed");
    Sandbox sandbox;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    json preview;
    {
        Bridge bridge(sandbox.env());
        ASSERT_TRUE(bridge.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).contains("ok"));
        const json configured = bridge.call(
            "sync_configure", {{"root", ws.string()}, {"config", git_sync_config}, {"remoteUrl", world.bare.string()}});
        ASSERT_TRUE(configured.contains("ok")) << configured;
    }
    set_identity(ws);
    const std::string seed = trimmed(git(ws, {"rev-parse", "HEAD"}));
    for (auto& [path, text] : files) {
        if (path != "col/collection.yaml") text = "v: 2\n";
    }
    world.push(files, "all changed");

    // The workspace back at the seed, with nothing of an earlier round left: the user's own way
    // out of an interrupted apply (the lock file that git names included).
    const auto reset_workspace = [&] {
        std::error_code ignored;
        fs::remove(ws / ".git/index.lock", ignored);
        git(ws, {"reset", "-q", "--hard", seed});
        git(ws, {"clean", "-q", "-f", "-d"});
    };

    // The review, the same in every round; an apply takes about twice as long.
    std::chrono::milliseconds apply_time{};
    {
        Bridge bridge(sandbox.env());
        const auto start = Clock::now();
        const json reviewed = bridge.call("sync_preview", {{"root", ws.string()}});
        apply_time = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ASSERT_TRUE(reviewed.contains("ok")) << reviewed;
        preview = reviewed["ok"];
        ASSERT_EQ(preview["incoming"].size(), static_cast<std::size_t>(file_count));
    }

    // Six rounds, the same on any machine: the apply's time cut in six slices, and each round's
    // kill at a random point of its own slice, so that the kills reach from the apply's start to
    // its end.
    constexpr int kill_rounds = 6;
    const long long slice = std::max<long long>(apply_time.count() / kill_rounds, 1);
    std::mt19937 random(7);
    std::uniform_int_distribution<long long> within_slice(0, slice - 1);
    for (int round = 0; round < kill_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset_workspace();
        {
            BridgeSession killed(sandbox.env());
            killed.send(1, "sync_apply", {{"root", ws.string()}, {"preview", preview}, {"request", {{"push", false}}}});
            std::this_thread::sleep_for(std::chrono::milliseconds(round * slice + within_slice(random)));
        }  // kill -9, and reaped
        const std::vector<std::string> left = processes_left(ws);
        ASSERT_TRUE(left.empty()) << "still running: " << json(left).dump();

        // Every file whole: the old version or the new, never missing or cut short.
        for (int i = 0; i < file_count; ++i) {
            const fs::path file = ws / request_path(i);
            ASSERT_TRUE(fs::exists(file)) << file;
            const std::string text = slurp(file);
            ASSERT_TRUE(text == "v: 1\n" || text == "v: 2\n") << file << ": " << json(text).dump();
        }
        Bridge bridge(sandbox.env());
        json reviewed = bridge.call("sync_preview", {{"root", ws.string()}});
        if (reviewed.contains("err") && fs::exists(ws / ".git/index.lock")) {
            // A lock that the killed git left is named, and the review goes on once it is gone.
            const std::string lock = (ws / ".git/index.lock").string();
            EXPECT_EQ(reviewed["err"]["code"], "sync_error") << reviewed;
            EXPECT_NE(reviewed["err"].dump().find(lock), std::string::npos) << reviewed;
            fs::remove(lock);
            reviewed = bridge.call("sync_preview", {{"root", ws.string()}});
        }
        ASSERT_TRUE(reviewed.contains("ok")) << reviewed;
        EXPECT_EQ(reviewed["ok"]["conflicts"], json::array());
        EXPECT_EQ(reviewed["ok"]["outgoing"], json::array());
        for (const json& change : reviewed["ok"]["incoming"]) EXPECT_EQ(change["kind"], "modified") << change;
    }
}

// What git starts of its own (a hook here; a transport, an index-pack, a maintenance run) goes
// with the program too: killed (kill -9) while git's hook runs, the program leaves neither git
// nor the hook running, round after round.
TEST(GitChildren, WhatGitStartsOfItsOwnEndsWithTheProgram) {
    GitWorld world;
    world.push({{"col/collection.yaml", "name: col\n"}, {"col/a.yaml", "v: 0\n"}}, "seed");
    Sandbox sandbox;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    {
        Bridge bridge(sandbox.env());
        ASSERT_TRUE(bridge.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).contains("ok"));
        const json configured = bridge.call(
            "sync_configure", {{"root", ws.string()}, {"config", git_sync_config}, {"remoteUrl", world.bare.string()}});
        ASSERT_TRUE(configured.contains("ok")) << configured;
    }
    // Every change of a ref runs the hook, which marks its start and then outlives any git.
    const fs::path started = place / "hook-started";
    const fs::path hook = ws / ".git/hooks/reference-transaction";
    TempFolder::write_at(hook, "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep 600\n");
    fs::permissions(hook, fs::perms::owner_all);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        world.push({{"col/a.yaml", "v: " + std::to_string(round + 1) + "\n"}});
        fs::remove(started);
        {
            BridgeSession killed(sandbox.env());
            // The review's fetch moves the remote-tracking branch.
            killed.send(1, "sync_preview", {{"root", ws.string()}});
            const auto give_up = Clock::now() + std::chrono::seconds(60);
            while (!fs::exists(started)) {
                ASSERT_LT(Clock::now(), give_up) << "the hook never ran";
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }  // kill -9, and reaped
        const std::vector<std::string> left = processes_left(ws);
        for (const std::string& entry : left) ::kill(std::stoi(entry.substr(0, entry.find(':'))), SIGKILL);
        ASSERT_TRUE(left.empty()) << "still running: " << json(left).dump();
        // The ref locks the killed transaction left, as the user would clear them.
        std::vector<fs::path> locks;
        for (const auto& entry : fs::recursive_directory_iterator(ws / ".git")) {
            if (entry.path().extension() == ".lock") locks.push_back(entry.path());
        }
        for (const fs::path& lock : locks) fs::remove(lock);
    }
}

// A lock file that a stopped git left in the repository is named by the review and the apply,
// before anything moves; both go on once it is gone.
TEST(GitChildren, ALeftoverIndexLockIsNamedBeforeAnythingMoves) {
    GitWorld world;
    world.push({{"col/collection.yaml", "name: col\n"}, {"col/a.yaml", "a1\n"}});
    InProcess ip;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    ASSERT_TRUE(ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).ok);
    ASSERT_TRUE(
        ip.call("sync_configure", {{"root", ws.string()}, {"config", git_sync_config}, {"remoteUrl", world.bare.string()}}).ok);
    set_identity(ws);
    world.push({{"col/a.yaml", "a2\n"}});
    Reply reviewed = ip.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(reviewed.ok) << reviewed.value;
    const std::string remote_before = trimmed(git(ws, {"rev-parse", "origin/main"}));

    const fs::path lock = ws / ".git/index.lock";
    TempFolder::write_at(lock, "");
    const json locked = {
        {"code", "sync_error"},
        {"message", "git's index is locked: " + lock.string() + " exists"},
        {"detail", "another git is working in this repository, or one was stopped before it finished; once no git "
                   "runs here, delete that file and try again"}};
    EXPECT_EQ(ip.call("sync_preview", {{"root", ws.string()}}).value, locked);
    world.push({{"col/a.yaml", "a3\n"}});
    EXPECT_EQ(ip.call("sync_apply", {{"root", ws.string()}, {"preview", reviewed.value}, {"request", {{"push", false}}}}).value,
              locked);
    // Nothing fetched, nothing written.
    EXPECT_EQ(trimmed(git(ws, {"rev-parse", "origin/main"})), remote_before);
    EXPECT_EQ(slurp(ws / "col/a.yaml"), "a1\n");

    fs::remove(lock);
    reviewed = ip.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(reviewed.ok) << reviewed.value;
    Reply applied = ip.call("sync_apply", {{"root", ws.string()}, {"preview", reviewed.value}, {"request", {{"push", false}}}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(slurp(ws / "col/a.yaml"), "a3\n");
}

// The git children that a review and then a pull of 100 changed files start, by sub-command,
// counted by a git on PATH that notes each start: where the repository is and HEAD are learnt
// once per command, the remote is checked by the fetch itself, the upstream and the merge base together, each tree is listed once for
// everything the command reads of it (the apply's two in one "diff-tree" from the empty tree), the local work comes from one status, the remote's files
// from one "cat-file --batch", and the branch moves to the upstream without writing the tree
// again. Where no ".gitattributes" of the repository's own lies in the folders of the synced
// files, one "check-attr" before anything moves tells both that no local file is converted on
// its way in (their ids are computed without git) and which files the checkout would convert.
TEST(GitChildren, AReviewAndAPullStartFewGitChildren) {
    GitWorld world;
    std::vector<std::pair<std::string, std::string>> files{{"col/collection.yaml", "name: col\n"}};
    for (int i = 0; i < 100; ++i) files.emplace_back(request_path(i), "v: 1\n");
    world.push(files, "seed");
    InProcess ip;
    TempFolder place;
    const fs::path ws = place / "ws";
    fs::create_directory(ws);
    ASSERT_TRUE(ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}}).ok);
    Reply configured =
        ip.call("sync_configure", {{"root", ws.string()}, {"config", git_sync_config}, {"remoteUrl", world.bare.string()}});
    ASSERT_TRUE(configured.ok) << configured.value;
    set_identity(ws);
    for (auto& [path, text] : files) text = "v: 2\n";
    world.push(files, "all changed");

    TempFolder bin;
    const fs::path log = bin / "started";
    // The sub-command: the first argument after the leading options ("-C" and "-c" with their
    // values, and a global option of git's).
    const fs::path every = bin / "arguments";
    fake_git(bin, "sub() { while :; do case \"$1\" in -C|-c) shift 2;; --no-optional-locks) shift;; *) break;; esac; done; "
                  "echo \"$1\"; }\nsub \"$@\" >> '" + log.string() + "'\necho \"$*\" >> '" + every.string() +
                      "'\nPATH=${PATH#*:} exec git \"$@\"\n");
    PathFirst first(bin.path());
    const auto started = [&] {
        std::vector<std::string> names;
        std::istringstream lines(slurp(log));
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        fs::remove(log);
        return names;
    };
    using Names = std::vector<std::string>;

    Reply reviewed = ip.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(reviewed.ok) << reviewed.value;
    ASSERT_EQ(reviewed.value["incoming"].size(), 101u);
    // One "cat-file --batch-check" asks the sizes of the remote's blobs that the working folder
    // lacks (a file larger than the loader reads is left out), in the review and in the apply.
    EXPECT_EQ(started(), (Names{"rev-parse", "fetch", "rev-parse", "hash-object", "ls-tree", "log", "ls-tree", "cat-file"}));

    Reply applied = ip.call("sync_apply", {{"root", ws.string()}, {"preview", reviewed.value}, {"request", {{"push", false}}}});
    ASSERT_TRUE(applied.ok) << applied.value;
    EXPECT_EQ(applied.value["pulled"].size(), 101u);
    EXPECT_EQ(started(), (Names{"rev-parse", "fetch", "rev-parse", "check-attr", "diff-tree", "cat-file", "status",
                                "read-tree", "cat-file", "update-ref"}));
    // A status of the working folder asked for while another review or apply runs must not take
    // index.lock (git refreshes the index and writes it back when it can): that one would find
    // the index locked. The apply's status and the status command's.
    ASSERT_TRUE(ip.call("sync_status", {{"root", ws.string()}}).ok);
    std::istringstream lines(slurp(every));
    int working_folder_reads = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" status ") == std::string::npos) continue;
        ++working_folder_reads;
        EXPECT_NE(line.find("--no-optional-locks"), std::string::npos) << line;
    }
    EXPECT_EQ(working_folder_reads, 2);
    for (const auto& [path, text] : files) EXPECT_EQ(slurp(ws / path), "v: 2\n") << path;
    EXPECT_EQ(trimmed(git(ws, {"rev-parse", "HEAD"})), world.remote_head());
    EXPECT_EQ(git(ws, {"status", "--porcelain", "--", "col"}), "");
}

}  // namespace
}  // namespace kv::test
