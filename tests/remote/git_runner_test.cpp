// The git runner on what real git cannot show on demand: a child past its limit, bytes that are
// not UTF-8, input closed early, and no git at all (a fake "git" first on PATH); the literal
// pathspecs and quoted names on real git.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "base/app_error.hpp"
#include "remote/git_runner.hpp"
#include "remote/git_sync.hpp"
#include "remote/git_world.hpp"

namespace kv::remote {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

using test::fake_git;
using test::PathFirst;

TEST(GitRunner, PastItsLimitTheProcessGroupIsKilled) {
    TempFolder bin, work;
    const fs::path mark = work / "late.txt";
    // A child of git outlives git's own exit unless the whole group goes.
    fake_git(bin, "(sleep 1; echo late > '" + mark.string() + "') &\nsleep 30\n");
    PathFirst first(bin.path());
    auto r = run_git(work.path(), {"fetch"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::app_error_new("sync_offline", "git timed out talking to the remote"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(fs::exists(mark));
}

TEST(GitRunner, OutputFormsAndMissingGit) {
    TempFolder bin, work;
    fake_git(bin, "printf 'ok\\377\\n'\n");
    {
        PathFirst first(bin.path());
        EXPECT_EQ(*git_local(work.path(), {"x"}), "ok\xEF\xBF\xBD\n");
        EXPECT_EQ(*git_stdout(work.path(), {"x"}), "ok\xEF\xBF\xBD");
    }
    TempFolder empty;
    PathFirst only(empty.path(), true);
    auto missing = git_local(work.path(), {"status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "git_missing");
    EXPECT_EQ(missing.error().message, "git is not installed or not in PATH (https://git-scm.com/downloads)");
    EXPECT_FALSE(git_stdout(work.path(), {"status"}));
    auto review = git_repo_status(work.path());
    EXPECT_EQ(review.error(), base::app_error_new("sync_not_configured", "this workspace is not a git repository"));
}

// A git on the search path that cannot be started is no missing git: the system's reason is
// named. As the shell does, the search goes on past it, and a git further on runs.
TEST(GitRunner, AGitThatCannotBeStartedIsNamedWithTheSystemsReason) {
    TempFolder bin, later, work;
    const fs::path script = bin.write("git", "#!/bin/sh\necho unreachable\n");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fake_git(later, "echo found\n");
    {
        PathFirst only(bin.path(), true);
        auto r = git_local(work.path(), {"status"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), base::app_error_with_detail("sync_error", "cannot run git", "Permission denied"));
        auto hashed = git_hash_files(work.path(), {"a.yaml"});
        ASSERT_FALSE(hashed);
        EXPECT_EQ(hashed.error(), base::app_error_with_detail("sync_error", "cannot run git", "Permission denied"));
    }
    PathFirst second(later.path(), true);
    PathFirst first(bin.path());
    EXPECT_EQ(*git_local(work.path(), {"status"}), "found\n");
}

TEST(GitRunner, HashingInputClosedEarlyIsNoFailure) {
    TempFolder bin, work;
    constexpr int files = 3000;  // far more input than a pipe holds
    work.write("col/collection.yaml", "c");
    for (int i = 1; i < files; ++i) work.write("col/request-with-a-long-name-" + std::to_string(i) + ".yaml", "r");
    fake_git(bin, "exec 0<&-\ni=0\nwhile [ $i -lt " + std::to_string(files) + " ]; do echo id$i; i=$((i+1)); done\n");
    PathFirst first(bin.path());
    auto hashes = run_git_with_stdin(work.path());
    ASSERT_TRUE(hashes) << hashes.error().message;
    EXPECT_EQ(hashes->size(), static_cast<std::size_t>(files));
    // A different number of lines is refused.
    fake_git(bin, "exec 0<&-\necho one\n");
    EXPECT_EQ(run_git_with_stdin(work.path()).error(),
              base::app_error_new("sync_error", "cannot hash the local files of this workspace"));
}

TEST(GitRunner, SyncedNamesAreLiteralAndUnquoted) {
    test::GitWorld world;
    world.push({{"col/collection.yaml", "c\n"}, {"col/a.yaml", "a\n"}, {"col/*.yaml", "star\n"},
                {"col/q\"uote.yaml", "q\n"}});
    TempFolder ws_parent;
    const fs::path ws = ws_parent / "ws";
    test::git(ws_parent.path(), {"clone", "-q", world.bare.string(), ws.string()});
    test::set_identity(ws);
    // The quoted name reads back as itself: nothing to sync.
    auto tree = git_ls_tree(ws, "HEAD");
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->contains("col/q\"uote.yaml"));
    auto local = run_git_with_stdin(ws);
    ASSERT_TRUE(local);
    EXPECT_EQ(*tree, *local);

    // The remote deletes "col/*.yaml" while "col/a.yaml" holds local work.
    world.remove_and_push("col/*.yaml");
    test::TempFolder::write_at(ws / "col/a.yaml", "local edit\n");
    auto preview = git_review(ws);
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->incoming.size(), 1u);
    EXPECT_EQ(preview->incoming[0].path, "col/*.yaml");
    EXPECT_TRUE(preview->conflicts.empty());
    auto applied = git_apply(ws, *preview, ApplyRequest{false, {}, {}});
    ASSERT_TRUE(applied) << applied.error().message << " " << applied.error().detail.value_or("");
    EXPECT_EQ(applied->deleted_local, std::vector<std::string>{"col/*.yaml"});
    EXPECT_EQ(test::read_text(ws / "col/a.yaml"), "local edit\n");
    EXPECT_FALSE(fs::exists(ws / "col/*.yaml"));
    // The unpushed edit stays out of the commit.
    EXPECT_EQ(test::git(ws, {"show", "HEAD:col/a.yaml"}), "a\n");
}

}  // namespace
}  // namespace kv::remote
