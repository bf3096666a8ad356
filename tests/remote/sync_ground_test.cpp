// The ground of sync: synced paths, listing, writes and deletes that stay in the workspace, the
// state file, classification, fingerprint, the review records, git's error texts and the diff.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "remote/git_command.hpp"
#include "remote/sync_diff.hpp"
#include "remote/sync_files.hpp"
#include "remote/sync_review.hpp"
#include "support/temp_folder.hpp"

namespace kv::remote {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempFolder;

// A synced path has at least one folder, ends in .yaml in lower case, and has no part that is
// empty or starts with a dot. Backslashes, colons and line breaks are refused anywhere in it.
TEST(SyncedPath, Rule) {
    // A quote or a star in a name is no reason to refuse it, although git quotes the first in its
    // output and reads the second as a pattern.
    for (const char* yes : {"a/b.yaml", "a/collection.yaml", "a/b/c/d.yaml", "col/a\"b.yaml", "col/*.yaml"}) {
        EXPECT_TRUE(is_synced_path(yes)) << yes;
    }
    // Most of these break a single rule: b.yaml has no folder, a//b.yaml an empty part, and
    // ../x.yaml falls to the rule on leading dots.
    for (const char* no : {"b.yaml", "a/b.YAML", "a/.b.yaml", ".a/b.yaml", "a/.yaml", "a//b.yaml", "/a/b.yaml",
                           "a/b\\c.yaml", "a/c:d.yaml", "../x.yaml", "a/b\nc.yaml", "a/b\rc.yaml", "a/"}) {
        EXPECT_FALSE(is_synced_path(no)) << no;
    }
}

// Links are not synced, wherever they lead: none is followed, each is reported, and a link back
// into its own folder adds no phantom files. Only regular files are listed: a FIFO under a synced
// name is never opened, and is left out like a link and named, as is a file of the user's under a
// name that no synced file takes.
TEST(SyncedFiles, ListingTakesRegularFilesOfCollectionFoldersAndFollowsNoLink) {
    TempFolder root, outside;
    root.write("orders/collection.yaml", "c");
    root.write("orders/a.yaml", "a");
    root.write("orders/notes.md", "n");
    root.write("orders/.draft.yaml", "d");
    root.write("orders/.git/x.yaml", "x");
    root.write("orders/sub/b.yaml", "b");
    root.write("orders/sub/.c.yaml", "c");
    root.write(".hidden/collection.yaml", "h");
    // This folder has no collection.yaml, so its file is not listed although the path itself would
    // pass the rule.
    root.write("misc/x.yaml", "m");
    root.write("top.yaml", "t");
    root.write("a-b/collection.yaml", "ab");
    outside.write("secret.yaml", "secret");
    fs::create_symlink(outside / "secret.yaml", root / "orders/leak.yaml");
    fs::create_directory_symlink(outside.path(), root / "orders/far");
    fs::create_directory_symlink(root / "orders/sub", root / "orders/near");
    // The target is relative to the link's own folder, so orders/loop is orders again; following
    // it would list orders/loop/a.yaml and so on.
    fs::create_directory_symlink(".", root / "orders/loop");
    fs::create_directory_symlink(root / "orders", root / "again");
    // Opening a FIFO for reading blocks until a writer comes, so a listing that opened this one
    // would hang here rather than fail.
    ASSERT_EQ(::mkfifo((root / "orders/pipe.yaml").c_str(), 0600), 0);
    root.write("orders/b\\c.yaml", "b");
    root.write("orders/sub/c:d.yaml", "c");
    PathSet links;
    SkippedPaths skipped;
    auto listed = list_synced_files(root.path(), &links, &skipped);
    ASSERT_TRUE(listed) << listed.error().message;
    // The vectors are compared in order, so this also fixes that the listing is sorted by path,
    // across folders as well as within them.
    EXPECT_EQ(*listed, (std::vector<std::string>{"a-b/collection.yaml", "orders/a.yaml", "orders/collection.yaml",
                                                 "orders/sub/b.yaml"}));
    // The set holds more than links: the FIFO is in it too. The regular files with a backslash or
    // a colon are not.
    EXPECT_EQ(links, (PathSet{"again", "orders/far", "orders/leak.yaml", "orders/loop", "orders/near", "orders/pipe.yaml"}));
    // Only the FIFO is in both results. Links get no reason here, and neither do the hidden files
    // or notes.md, which are left out silently.
    EXPECT_EQ(skipped, (SkippedPaths{{"orders/b\\c.yaml", std::string(backslash_skip_reason)},
                                     {"orders/pipe.yaml", std::string(fifo_skip_reason)},
                                     {"orders/sub/c:d.yaml", std::string(colon_skip_reason)}}));
    fs::remove(root / "orders/pipe.yaml");
    auto hashed = hash_local_files(root.path());
    ASSERT_TRUE(hashed);
    // Hashing fills in the digest and the size; the last two fields, who changed the file and
    // when, stay unset for a local file.
    EXPECT_EQ(hashed->at("orders/a.yaml"), (FileEntry{sha256_hex("a").value(), 1, std::nullopt, std::nullopt}));
    EXPECT_EQ(sha256_hex("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A missing root must be an error and not an empty list: classification takes a path that is
    // in the base but not in the local files as deleted by the user.
    EXPECT_EQ(list_synced_files(root / "gone").error().code, "io_error");
}

TEST(SyncedFiles, WritesAndDeletesStayInTheWorkspace) {
    TempFolder root, outside;
    root.write("orders/collection.yaml", "c");
    ASSERT_TRUE(write_synced_file(root.path(), "orders/new/deep/x.yaml", "x1"));
    EXPECT_EQ(read_text(root / "orders/new/deep/x.yaml"), "x1");
    // The second text is shorter than the first, so a write that left the old tail in place would
    // show up as "21".
    ASSERT_TRUE(write_synced_file(root.path(), "orders/new/deep/x.yaml", "2"));
    EXPECT_EQ(read_text(root / "orders/new/deep/x.yaml"), "2");

    // A folder link that leads out of the workspace is refused for writes and deletes.
    outside.write("victim.yaml", "mine");
    fs::create_directory_symlink(outside.path(), root / "orders/out");
    // The whole error is compared, code and message, so a path behind a folder link is refused in
    // the same words as a name outside the rule.
    const auto refused = base::app_error_new("invalid_path", "not a synced file");
    EXPECT_EQ(write_synced_file(root.path(), "orders/out/victim.yaml", "pulled").error(), refused);
    EXPECT_EQ(delete_synced_file(root.path(), "orders/out/victim.yaml").error(), refused);
    EXPECT_EQ(read_text(outside / "victim.yaml"), "mine");
    // A link at the file itself is replaced, its target untouched.
    fs::create_symlink(outside / "victim.yaml", root / "orders/link.yaml");
    ASSERT_TRUE(write_synced_file(root.path(), "orders/link.yaml", "pulled"));
    EXPECT_FALSE(fs::is_symlink(root / "orders/link.yaml"));
    EXPECT_EQ(read_text(outside / "victim.yaml"), "mine");
    // Both paths lie inside the workspace, yet the rule on names holds for writes too: the first
    // has no folder, the second is hidden.
    for (const char* bad : {"top.yaml", "orders/.draft.yaml"}) {
        EXPECT_EQ(write_synced_file(root.path(), bad, "x").error(), refused);
    }

    // Deleting removes the folders left empty, never the root.
    ASSERT_TRUE(delete_synced_file(root.path(), "orders/new/deep/x.yaml"));
    // Both deep and new are empty by then and go; orders stays because it still holds
    // collection.yaml.
    EXPECT_FALSE(fs::exists(root / "orders/new"));
    EXPECT_TRUE(fs::exists(root / "orders"));
    // Deleting a file that is already gone succeeds, so a delete can be repeated.
    ASSERT_TRUE(delete_synced_file(root.path(), "orders/missing.yaml"));
    // A second workspace whose only file is deleted: the clean-up climbs through solo and has to
    // stop at the root, although the root is now empty too.
    TempFolder lone;
    lone.write("solo/collection.yaml", "c");
    ASSERT_TRUE(delete_synced_file(lone.path(), "solo/collection.yaml"));
    EXPECT_FALSE(fs::exists(lone / "solo"));
    EXPECT_TRUE(fs::exists(lone.path()));
}

TEST(SyncState, ReadWriteAndErrors) {
    TempFolder root;
    // No state file exists yet, and that is no error: the caller gets a fresh state of version 1.
    auto state = read_sync_state(root.path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, 1);
    ASSERT_TRUE(write_sync_state(root.path(), *state));
    // The exact text is fixed: key order, two spaces of indent, no line break at the end, and no
    // etag key while it is unset.
    EXPECT_EQ(read_text(root / ".kelvanore-sync.json"),
              "{\n  \"version\": 1,\n  \"incoming\": 0,\n  \"conflicts\": 0,\n  \"files\": {}\n}");

    // The quotes are part of the ETag's value, so they are kept and escaped in the JSON.
    state->etag = "\"e\"";
    state->files["c/r.yaml"] = FileEntry{"ab", 3, "me@host", std::nullopt};
    ASSERT_TRUE(write_sync_state(root.path(), *state));
    EXPECT_EQ(read_text(root / ".kelvanore-sync.json"),
              "{\n  \"version\": 1,\n  \"etag\": \"\\\"e\\\"\",\n  \"incoming\": 0,\n  \"conflicts\": 0,\n"
              "  \"files\": {\n    \"c/r.yaml\": {\n      \"sha256\": \"ab\",\n      \"size\": 3,\n"
              "      \"updatedBy\": \"me@host\"\n    }\n  }\n}");

    // A file that lacks the version reads as 0, unlike a missing file, which gives 1. Unknown keys
    // are passed over and a null etag counts as unset.
    root.write(".kelvanore-sync.json", "{\"other\": 1, \"etag\": null}");
    state = read_sync_state(root.path());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, 0);
    EXPECT_FALSE(state->etag);

    const std::string invalid = "invalid " + (root / ".kelvanore-sync.json").string();
    // In turn: an empty file, a negative count, a key given twice, and a file entry without its
    // size. Each is an error rather than a fresh state, which would forget what was last synced.
    for (const char* bad : {"", "{\"incoming\": -1}", "{\"etag\": \"a\", \"etag\": \"b\"}",
                            "{\"files\": {\"c/r.yaml\": {\"sha256\": \"x\"}}}"}) {
        root.write(".kelvanore-sync.json", bad);
        auto r = read_sync_state(root.path());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, "sync_error");
        EXPECT_EQ(r.error().message, invalid);
    }
    // This reads what the loop wrote last, so the entry without a size must stay the last of the
    // list.
    EXPECT_TRUE(read_sync_state(root.path()).error().detail->starts_with("missing field `size`"));
    // A failed read leaves the damaged file as it was.
    EXPECT_EQ(read_text(root / ".kelvanore-sync.json"), "{\"files\": {\"c/r.yaml\": {\"sha256\": \"x\"}}}");
    // Even a missing workspace folder gives a fresh state, whereas list_synced_files reports
    // io_error for one.
    EXPECT_TRUE(read_sync_state(root / "gone"));
}

TEST(SyncTime, Rfc3339) {
    const std::string now = now_rfc3339();
    // A time without a fraction, such as 2024-05-01T12:00:00Z, has exactly 20 characters.
    ASSERT_GE(now.size(), 20u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    // With a fraction, the dot takes the place of the Z at index 19, and trailing zeros are cut:
    // .120 is written as .12.
    if (now.size() > 20) {
        EXPECT_EQ(now[19], '.');
        EXPECT_NE(now[now.size() - 2], '0');
    }
}

// The three maps are compared path by path: the base is the last agreed state, and a path absent
// from a map is a file that does not exist there.
TEST(Classification, Table) {
    // An entry with hash r1 stands for a remote change and b for the unchanged file, since the
    // base holds b throughout.
    const FileEntry r1{"r1", 0, "Ann", "2024"};
    const FileEntry b{"b", 0, std::nullopt, std::nullopt};
    // c/both-del.yaml is in this map alone: both sides deleted it, so it must turn up in none of
    // the three lists.
    const PathHashes base{{"c/both-del.yaml", "b"}, {"c/del-local.yaml", "b"}, {"c/del-local-chg.yaml", "b"},
                          {"c/del-remote.yaml", "b"}, {"c/chg-del.yaml", "b"}, {"c/in.yaml", "b"},
                          {"c/out.yaml", "b"}, {"c/same.yaml", "b"}, {"c/both.yaml", "b"}};
    const PathHashes local{{"c/new-local.yaml", "l"}, {"c/del-remote.yaml", "b"}, {"c/chg-del.yaml", "l"},
                           {"c/in.yaml", "b"}, {"c/out.yaml", "l"}, {"c/same.yaml", "x"}, {"c/both.yaml", "l"},
                           {"c/first.yaml", "l"}};
    // c/same.yaml went from b to x on both sides, so the sides agree and nothing is reported.
    // c/first.yaml has no base and differs, which makes it a conflict.
    const FileMap remote{{"c/new-remote.yaml", r1}, {"c/del-local.yaml", b}, {"c/del-local-chg.yaml", r1},
                         {"c/in.yaml", r1}, {"c/out.yaml", b}, {"c/same.yaml", FileEntry{"x", 0, {}, {}}},
                         {"c/both.yaml", r1}, {"c/first.yaml", r1}};
    const Preview p = classify_sync_changes(base, local, remote);
    using CK = ChangeKind;
    using XK = ConflictKind;
    // Author and time come from the remote's entry. A remote deletion has no entry left, so
    // c/del-remote.yaml carries neither.
    EXPECT_EQ(p.incoming, (std::vector<Change>{{"c/del-remote.yaml", CK::deleted, {}, {}, false},
                                               {"c/in.yaml", CK::modified, "Ann", "2024", false},
                                               {"c/new-remote.yaml", CK::added, "Ann", "2024", false}}));
    // Outgoing changes are the user's own and name no author, not even where the remote has an
    // entry for the path.
    EXPECT_EQ(p.outgoing, (std::vector<Change>{{"c/del-local.yaml", CK::deleted, {}, {}, false},
                                               {"c/new-local.yaml", CK::added, {}, {}, false},
                                               {"c/out.yaml", CK::modified, {}, {}, false}}));
    EXPECT_EQ(p.conflicts, (std::vector<Conflict>{{"c/both.yaml", XK::both_changed, "Ann", "2024"},
                                                  {"c/chg-del.yaml", XK::local_changed_remote_deleted, {}, {}},
                                                  {"c/del-local-chg.yaml", XK::local_deleted_remote_changed, "Ann", "2024"},
                                                  {"c/first.yaml", XK::both_changed, "Ann", "2024"}}));
    // The fingerprints are fixed values, so a change in how paths and hashes are put together
    // fails here.
    EXPECT_EQ(fingerprint_file_map({{"c/r.yaml", "abc"}}).value(),
              "84d49f6ffbcbda5337cc918aca031ad92bc602b025145b124a680b80dc7aa299");
    EXPECT_EQ(fingerprint_file_map({{"d/s.yaml", "def"}, {"c/r.yaml", "abc"}}).value(),
              "f16050bf30664e88b71837d7fcc7f80e968bd986c754b162400f9a6f1cd3b5fa");
    // The page's JSON of a preview reads back as the same record.
    auto text = base::to_json_text(p);
    ASSERT_TRUE(text);
    // Unset fields are left out of the text, while a false flag is written.
    EXPECT_NE(text->find("{\"path\":\"c/del-remote.yaml\",\"kind\":\"deleted\",\"committed\":false}"), std::string::npos);
    EXPECT_EQ(base::read_json_text<Preview>(*text), p);
}

TEST(ReviewRecords, ReaderMessages) {
    struct Case {
        const char* json;
        const char* message;
    };
    const auto preview_error = [](const char* json) { return base::read_json<Preview>(nlohmann::json::parse(json)).error(); };
    EXPECT_EQ(preview_error("{\"incoming\":[],\"outgoing\":[]}"), "missing field `conflicts`");
    EXPECT_EQ(preview_error("{\"incoming\":[{\"path\":\"a/b.yaml\",\"kind\":\"renamed\"}],\"outgoing\":[],\"conflicts\":[]}"),
              "unknown variant `renamed`, expected one of `added`, `modified`, `deleted`");
    // A record can also be read from an array, its fields taken by position; remote_rev is not
    // given here and stays empty.
    auto array = base::read_json<Preview>(nlohmann::json::parse("[[],[],[]]"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->remote_rev, "");
    const auto request_error = [](const char* json) {
        return base::read_json<ApplyRequest>(nlohmann::json::parse(json)).error();
    };
    EXPECT_EQ(request_error("{\"exclude\":[]}"), "missing field `push`");
    // A null list is refused, not read as an empty one, unlike the null etag of the state file.
    EXPECT_EQ(request_error("{\"push\":true,\"exclude\":null}"), "invalid type: null, expected a sequence");
    EXPECT_EQ(request_error("{\"push\":true,\"decisions\":[{\"path\":\"a/b.yaml\",\"resolution\":\"keepmine\"}]}"),
              "unknown variant `keepmine`, expected `keepMine` or `keepTheirs`");
    // Unset optional fields vanish from the JSON, but empty lists, as in the next check, are
    // written as [].
    EXPECT_EQ(base::to_json_text(SyncStatusDto{1, 2, 3, {}, {}, {}}), "{\"pendingLocal\":1,\"incoming\":2,\"conflicts\":3}");
    EXPECT_EQ(base::to_json_text(SyncResultDto{}), "{\"pulled\":[],\"pushed\":[],\"deletedLocal\":[],\"deletedRemote\":[]}");
}

TEST(GitCommandLine, ErrorClassification) {
    struct Case {
        const char* err;
        const char* code;
    };
    // A text that shows both a rejected push and a failed login counts as sync_auth. The dotted
    // capital İ is not folded to i, so that text matches nothing and ends as the general
    // sync_error, as does an empty one.
    const Case cases[] = {
        {"Permission denied (PUBLICKEY)", "sync_auth"},
        {"! [rejected] ... Authentication failed for x", "sync_auth"},
        {"ssh: connect: Connection timed out", "sync_offline"},
        {"fatal: Could not resolve host: h", "sync_offline"},
        {" hint: fetch first\n", "sync_stale"},
        {"*** Please tell me who you are.", "git_identity_missing"},
        {"PERMISSİON DENİED", "sync_error"},
        {"", "sync_error"},
    };
    for (const Case& c : cases) {
        // The message names only the first argument, so -q does not appear in it.
        auto r = classify_git_error(GitOutcome{false, "out", c.err}, {"fetch", "-q"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code) << c.err;
        EXPECT_EQ(r.error().message, "git fetch failed");
    }
    // Without arguments the name is empty, which leaves two spaces in the message; error text of
    // white space alone is trimmed to an empty detail.
    EXPECT_EQ(classify_git_error(GitOutcome{false, "", "  \n"}, {}).error(),
              base::app_error_from_parts("sync_error", "git  failed", ""));
    // On success the output comes back with its line break, and the byte FF, which is not valid
    // UTF-8, becomes U+FFFD (EF BF BD).
    EXPECT_EQ(*classify_git_error(GitOutcome{true, "a\xff\n", ""}, {"x"}), "a\xEF\xBF\xBD\n");
    // The mask runs from :// to the last @ before the host, so x@y@z gives ***@z. An @ in the path
    // stays, and so does git@h:r, which has no scheme.
    EXPECT_EQ(mask_url_credentials("https://u:p@h.com/a@b and ssh://x@y@z:22/r git@h:r http://plain/x"),
              "https://***@h.com/a@b and ssh://***@z:22/r git@h:r http://plain/x");
    EXPECT_EQ(git_spawn_error(std::make_error_code(std::errc::no_such_file_or_directory)).code, "git_missing");
    // Git would read a leading dash as an option, and ext:: is a transport that runs a command;
    // both are refused before git sees them.
    EXPECT_FALSE(check_git_url("-uupload-pack=x"));
    EXPECT_FALSE(check_git_url("ext::sh -c x"));
    EXPECT_TRUE(check_git_url(""));
    EXPECT_TRUE(check_git_url("/srv/repo.git"));
    // Git writes bytes beyond ASCII as octal escapes: \303\251 is C3 A9, the UTF-8 form of é. A
    // path without quotes comes back unchanged.
    EXPECT_EQ(unquote_git_path("\"col/a\\\"b\\tc\\\\d\\303\\251.yaml\""), "col/a\"b\tc\\d\xC3\xA9.yaml");
    EXPECT_EQ(unquote_git_path("col/plain.yaml"), "col/plain.yaml");
}

TEST(GitCommandLine, IgnoreLine) {
    struct Case {
        const char* before;
        const char* after;
    };
    // A null means no .gitignore, which is then created. A last line without its break gets one
    // first. Spaces and a CR around the entry do not matter, but the form with a leading slash is
    // not taken as the same entry, so the line is added.
    const Case cases[] = {
        {nullptr, ".kelvanore-sync.json\n"},
        {"node_modules", "node_modules\n.kelvanore-sync.json\n"},
        {"a\r\n  .kelvanore-sync.json \r\n", "a\r\n  .kelvanore-sync.json \r\n"},
        {"/.kelvanore-sync.json\n", "/.kelvanore-sync.json\n.kelvanore-sync.json\n"},
    };
    for (const Case& c : cases) {
        TempFolder root;
        if (c.before) root.write(".gitignore", c.before);
        ASSERT_TRUE(ensure_sync_state_ignored(root.path()));
        EXPECT_EQ(read_text(root / ".gitignore"), c.after);
    }
    // A file that is not UTF-8 stays as it is.
    TempFolder root;
    root.write(".gitignore", "\xff\xfe");
    EXPECT_EQ(ensure_sync_state_ignored(root.path()).error().code, "io_error");
    EXPECT_EQ(read_text(root / ".gitignore"), "\xff\xfe");
}

TEST(FileDiff, UnifiedHunks) {
    // A missing file and an empty one have the same lines, none, so there is no diff and no header
    // either.
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::nullopt, std::string()), "");
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::string("1\n2\n3\n"), std::nullopt),
              "--- local/c/a.yaml\n+++ remote/c/a.yaml\n@@ -1,3 +0,0 @@\n-1\n-2\n-3\n");
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::nullopt, std::string("1\n2\n3\n")),
              "--- local/c/a.yaml\n+++ remote/c/a.yaml\n@@ -0,0 +1,3 @@\n+1\n+2\n+3\n");
    // A range of one line is written without its count: -1 and not -1,1.
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::string("a\n"), std::string("b\n")),
              "--- local/c/a.yaml\n+++ remote/c/a.yaml\n@@ -1 +1 @@\n-a\n+b\n");
    // The two sides differ only in the last line break, so b is shown as removed and added, with
    // git's marker after the side that lacks the break.
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::string("a\nb"), std::string("a\nb\n")),
              "--- local/c/a.yaml\n+++ remote/c/a.yaml\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n");
    // Line ends count as content: the CR stays in the removed line, so a change from CRLF to LF is
    // visible.
    EXPECT_EQ(sync_unified_diff("c/a.yaml", std::string("a\r\n"), std::string("a\n")),
              "--- local/c/a.yaml\n+++ remote/c/a.yaml\n@@ -1 +1 @@\n-a\r\n+a\n");
    // Changes 6 unchanged lines apart share a hunk; 7 apart they make two.
    const auto lines = [](int gap, char first, char last) {
        // Builds a first line, then gap lines k0, k1 and so on, then a last line; the two texts
        // compared differ only at their ends.
        std::string t(1, first);
        t += "\n";
        for (int i = 0; i < gap; ++i) t += "k" + std::to_string(i) + "\n";
        return t + std::string(1, last) + "\n";
    };
    // Each change keeps three lines of context, and 3 + 3 covers all six lines between. One hunk
    // header holds four @ signs, so the count gives the number of hunks.
    const std::string six = sync_unified_diff("c/a.yaml", lines(6, 'a', 'b'), lines(6, 'A', 'B'));
    EXPECT_EQ(std::count(six.begin(), six.end(), '@'), 4);
    const std::string seven = sync_unified_diff("c/a.yaml", lines(7, 'a', 'b'), lines(7, 'A', 'B'));
    EXPECT_EQ(std::count(seven.begin(), seven.end(), '@'), 8);
    EXPECT_NE(seven.find("@@ -1,4 +1,4 @@\n-a\n+A\n k0\n k1\n k2\n@@ -6,4 +6,4 @@\n k4\n k5\n k6\n-b\n+B\n"), std::string::npos);
}

}  // namespace
}  // namespace kv::remote
