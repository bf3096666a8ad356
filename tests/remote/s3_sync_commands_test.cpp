// S3 sync through the real command table against the fake bucket: two machines sharing a
// workspace, decisions, exclusions, stale reviews, the remote test, status and diff, and the
// guarantees that keep two machines from silently replacing each other's files.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "model/collection.hpp"
#include "remote/git_command.hpp"
#include "remote/s3_manifest.hpp"
#include "remote/sync_files.hpp"
#include "support/fake_s3.hpp"
#include "support/file_size_limit.hpp"
#include "support/git_folder_paths.hpp"
#include "support/in_process.hpp"
#include "support/temp_folder.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* secret = "fake/Secret+Key=1 ";
constexpr const char* manifest_key = "team/.kelvanore-manifest.json";

json bucket_config(const FakeS3& fake, bool path_style = true) {
    return {{"auto", "off"},
            {"kind", "s3"},
            {"endpoint", path_style ? fake.endpoint() : fake.endpoint("localhost") + "/"},
            {"region", "auto"},
            {"bucket", "bkt"},
            {"prefix", "/team/"},
            {"accessKeyId", "AKIDFAKE"},
            {"pathStyle", path_style}};
}

// One machine with a workspace synced to the fake bucket, its secret in a memory store.
struct Machine {
    InProcess ip;
    TempFolder place;
    fs::path ws;
    std::shared_ptr<vars::MemorySecretStore> store = std::make_shared<vars::MemorySecretStore>();

    // A workspace folder of its own, configured; or one made by workspace_from_remote.
    Machine(const FakeS3& fake, bool from_remote = false, bool path_style = true) {
        ip.state().sync_secrets = store;
        const json config = bucket_config(fake, path_style);
        if (from_remote) {
            fs::create_directories(ip.collections());
            Reply made = ip.call("workspace_from_remote", {{"name", "Team"}, {"config", config}, {"secret", secret}});
            if (!made.ok) throw std::runtime_error(made.value.dump());
            ws = made.value["activeWorkspaceRoot"].get<std::string>();
            return;
        }
        ws = place / "ws";
        fs::create_directory(ws);
        Reply added = ip.call("workspace_add", {{"name", "Team"}, {"root", ws.string()}});
        if (!added.ok) throw std::runtime_error(added.value.dump());
        Reply configured = ip.call("sync_configure", {{"root", ws.string()}, {"config", config}, {"secret", secret}});
        if (!configured.ok) throw std::runtime_error(configured.value.dump());
    }
    Reply review() { return ip.call("sync_preview", {{"root", ws.string()}}); }
    json preview() {
        Reply r = review();
        if (!r.ok) throw std::runtime_error(r.value.dump());
        return r.value;
    }
    Reply apply(const json& preview, const json& request) {
        return ip.call("sync_apply", {{"root", ws.string()}, {"preview", preview}, {"request", request}});
    }
    // Reviews and applies with push and no decisions.
    json sync() {
        Reply r = apply(preview(), {{"push", true}});
        if (!r.ok) throw std::runtime_error(r.value.dump());
        return r.value;
    }
    json status() { return ip.call("sync_status", {{"root", ws.string()}}).value; }
    void write(const std::string& path, const std::string& text) { TempFolder::write_at(ws / path, text); }
    std::string read(const std::string& path) const { return read_text(ws / path); }
    std::string state_file() const { return read_text(ws / ".kelvanore-sync.json"); }
};

json bucket_change(const std::string& path, const std::string& kind, const std::optional<json>& from = std::nullopt) {
    json c = {{"path", path}, {"kind", kind}};
    if (from) {
        c["by"] = (*from)["updatedBy"];
        c["at"] = (*from)["updatedAt"];
    }
    c["committed"] = false;
    return c;
}

json skipped(const std::string& path, const std::string& reason) { return {{"path", path}, {"reason", reason}}; }

json result(json pulled, json pushed, json deleted_local, json deleted_remote) {
    return {{"pulled", pulled}, {"pushed", pushed}, {"deletedLocal", deleted_local}, {"deletedRemote", deleted_remote}};
}

json manifest_of(const FakeS3& fake) { return json::parse(fake.object(manifest_key).value()); }

std::string entry_text(const std::string& bytes, const std::string& indent, const std::optional<std::string>& at) {
    std::string out = "{\n" + indent + "  \"sha256\": \"" + remote::sha256_hex(bytes).value() + "\",\n" + indent +
                      "  \"size\": " + std::to_string(bytes.size());
    if (at) out += ",\n" + indent + "  \"updatedBy\": \"" + remote::sync_identity() + "\",\n" + indent +
                   "  \"updatedAt\": \"" + *at + "\"";
    return out + "\n" + indent + "}";
}

TEST(S3Sync, FirstPushThenASecondWorkspacePullsIt) {
    FakeS3 fake;
    Machine a(fake);
    EXPECT_EQ(a.status(), (json{{"pendingLocal", 0}, {"incoming", 0}, {"conflicts", 0}}));
    a.write("col/collection.yaml", "c\n");
    a.write("col/a.yaml", "a1\n");
    a.write("col/sub/b.yaml", "b1\n");
    a.write("loose/x.yaml", "not in a collection\n");
    json p = a.preview();
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/a.yaml", "added"), bucket_change("col/collection.yaml", "added"),
                                          bucket_change("col/sub/b.yaml", "added")}));
    EXPECT_EQ(p["remoteRev"], "");
    EXPECT_EQ(p["localRev"].get<std::string>().size(), 64u);
    EXPECT_EQ(a.apply(p, {{"push", true}}).value,
              result(json::array(), json::array({"col/a.yaml", "col/collection.yaml", "col/sub/b.yaml"}),
                     json::array(), json::array()));

    // The bucket: one object per file under the prefix, and the manifest, byte for byte.
    const std::string at = manifest_of(fake)["files"]["col/a.yaml"]["updatedAt"];
    EXPECT_EQ(fake.objects(), (std::map<std::string, std::string>{
                                  {manifest_key, fake.object(manifest_key).value()},
                                  {"team/col/a.yaml", "a1\n"},
                                  {"team/col/collection.yaml", "c\n"},
                                  {"team/col/sub/b.yaml", "b1\n"}}));
    EXPECT_EQ(*fake.object(manifest_key), "{\n  \"version\": 1,\n  \"files\": {\n    \"col/a.yaml\": " +
                                              entry_text("a1\n", "    ", at) + ",\n    \"col/collection.yaml\": " +
                                              entry_text("c\n", "    ", at) + ",\n    \"col/sub/b.yaml\": " +
                                              entry_text("b1\n", "    ", at) + "\n  }\n}");
    // The state file holds the same entries, the manifest's ETag and the times.
    const json state = json::parse(a.state_file());
    EXPECT_EQ(state["etag"], *fake.etag(manifest_key));
    EXPECT_EQ(a.state_file(), "{\n  \"version\": 1,\n  \"etag\": " + json(*fake.etag(manifest_key)).dump() +
                                  ",\n  \"syncedAt\": \"" + state["syncedAt"].get<std::string>() +
                                  "\",\n  \"lastCheck\": \"" + state["lastCheck"].get<std::string>() +
                                  "\",\n  \"incoming\": 0,\n  \"conflicts\": 0,\n  \"files\": {\n    \"col/a.yaml\": " +
                                  entry_text("a1\n", "    ", at) + ",\n    \"col/collection.yaml\": " +
                                  entry_text("c\n", "    ", at) + ",\n    \"col/sub/b.yaml\": " +
                                  entry_text("b1\n", "    ", at) + "\n  }\n}");
    EXPECT_EQ(a.status(), (json{{"pendingLocal", 0}, {"incoming", 0}, {"conflicts", 0},
                                {"lastCheck", state["lastCheck"]}, {"lastSync", state["syncedAt"]}}));

    // A second machine, on virtual-host addressing, starts empty and pulls everything.
    Machine b(fake, true, false);
    EXPECT_TRUE(fs::is_empty(b.ws));
    const json entries = manifest_of(fake)["files"];
    p = b.preview();
    EXPECT_EQ(p["incoming"], json::array({bucket_change("col/a.yaml", "added", entries["col/a.yaml"]),
                                          bucket_change("col/collection.yaml", "added", entries["col/collection.yaml"]),
                                          bucket_change("col/sub/b.yaml", "added", entries["col/sub/b.yaml"])}));
    EXPECT_EQ(p["remoteRev"], *fake.etag(manifest_key));
    EXPECT_EQ(b.status()["incoming"], 3);
    EXPECT_EQ(b.apply(p, {{"push", false}}).value,
              result(json::array({"col/a.yaml", "col/collection.yaml", "col/sub/b.yaml"}), json::array(),
                     json::array(), json::array()));
    EXPECT_EQ(b.read("col/sub/b.yaml"), "b1\n");
    EXPECT_EQ(json::parse(b.state_file())["files"], entries);
    EXPECT_EQ(json::parse(b.state_file())["etag"], *fake.etag(manifest_key));
    EXPECT_TRUE(fake.calls().back().virtual_host);
    EXPECT_EQ(b.status()["pendingLocal"], 0);

    // Local edits count as pending; the diff shows the bucket's copy as the new side.
    b.write("col/a.yaml", "mine\n");
    fs::remove(b.ws / "col/sub/b.yaml");
    EXPECT_EQ(b.status()["pendingLocal"], 2);
    Reply diff = b.ip.call("sync_diff", {{"root", b.ws.string()}, {"path", "col/a.yaml"}});
    EXPECT_EQ(diff.value, "--- local/col/a.yaml\n+++ remote/col/a.yaml\n@@ -1 +1 @@\n-mine\n+a1\n");
    diff = b.ip.call("sync_diff", {{"root", b.ws.string()}, {"path", "col/none.yaml"}});
    EXPECT_EQ(diff.value, "");
    diff = b.ip.call("sync_diff", {{"root", b.ws.string()}, {"path", "../x.yaml"}});
    EXPECT_EQ(diff.value, app_error("invalid_path", "not a synced file"));

    // Nothing the second machine did put its secret anywhere.
    EXPECT_EQ(read_text(b.ip.settings_file()).find("Secret+Key"), std::string::npos);
    EXPECT_EQ(b.state_file().find("Secret+Key"), std::string::npos);
}

// Two machines that share the workspace col/{collection,a,b,c}.yaml.
struct Pair {
    FakeS3 fake;
    Machine a{fake};
    Machine b{fake, true};
    Pair() {
        a.write("col/collection.yaml", "c\n");
        a.write("col/a.yaml", "a\n");
        a.write("col/b.yaml", "b\n");
        a.write("col/c.yaml", "c\n");
        a.sync();
        b.sync();
    }
};

TEST(S3Sync, DecisionsExclusionsAndPushFalse) {
    Pair s;
    s.a.write("col/a.yaml", "a-A\n");
    fs::remove(s.a.ws / "col/b.yaml");
    EXPECT_EQ(s.a.sync(), result(json::array(), json::array({"col/a.yaml"}), json::array(), json::array({"col/b.yaml"})));
    EXPECT_FALSE(s.fake.object("team/col/b.yaml"));

    s.b.write("col/a.yaml", "a-B\n");
    s.b.write("col/b.yaml", "b-B\n");
    s.b.write("col/c.yaml", "c-B\n");
    s.b.write("col/d.yaml", "d\n");
    const json entries = manifest_of(s.fake)["files"];
    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/c.yaml", "modified"), bucket_change("col/d.yaml", "added")}));
    EXPECT_EQ(p["conflicts"], json::array({{{"path", "col/a.yaml"}, {"kind", "bothChanged"},
                                            {"by", entries["col/a.yaml"]["updatedBy"]},
                                            {"at", entries["col/a.yaml"]["updatedAt"]}},
                                           {{"path", "col/b.yaml"}, {"kind", "localChangedRemoteDeleted"}}}));

    // A conflict without a decision changes nothing.
    const std::string state_before = s.b.state_file();
    const auto bucket_before = s.fake.objects();
    json decisions = json::array({{{"path", "col/a.yaml"}, {"resolution", "keepTheirs"}}});
    EXPECT_EQ(s.b.apply(p, {{"push", true}, {"decisions", decisions}}).value,
              app_error("sync_error", "no decision for conflict col/b.yaml"));
    EXPECT_EQ(s.b.state_file(), state_before);
    EXPECT_EQ(s.fake.objects(), bucket_before);
    EXPECT_EQ(s.b.read("col/a.yaml"), "a-B\n");

    // keepTheirs pulls, keepMine pushes, the excluded file stays outgoing.
    decisions.push_back({{"path", "col/b.yaml"}, {"resolution", "keepMine"}});
    EXPECT_EQ(s.b.apply(p, {{"push", true}, {"decisions", decisions}, {"exclude", {"col/d.yaml", "col/a.yaml"}}}).value,
              result(json::array({"col/a.yaml"}), json::array({"col/c.yaml", "col/b.yaml"}), json::array(),
                     json::array()));
    EXPECT_EQ(s.b.read("col/a.yaml"), "a-A\n");
    EXPECT_EQ(s.fake.object("team/col/b.yaml"), "b-B\n");
    EXPECT_EQ(s.fake.object("team/col/c.yaml"), "c-B\n");
    EXPECT_FALSE(s.fake.object("team/col/d.yaml"));
    p = s.b.preview();
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/d.yaml", "added")}));
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());

    // Machine A: its own edit of c against B's push, kept without pushing; and a file B removes
    // while A changed it, taken from the remote (deleted).
    const std::string manifest_etag = *s.fake.etag(manifest_key);
    s.a.write("col/c.yaml", "c-A\n");
    p = s.a.preview();
    EXPECT_EQ(p["conflicts"][0]["path"], "col/c.yaml");
    decisions = json::array({{{"path", "col/c.yaml"}, {"resolution", "keepMine"}}});
    EXPECT_EQ(s.a.apply(p, {{"push", false}, {"decisions", decisions}}).value,
              result(json::array({"col/b.yaml"}), json::array(), json::array(), json::array()));
    EXPECT_EQ(*s.fake.etag(manifest_key), manifest_etag);
    EXPECT_EQ(json::parse(s.a.state_file())["etag"], manifest_etag);
    EXPECT_EQ(s.a.read("col/c.yaml"), "c-A\n");
    p = s.a.preview();
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/c.yaml", "modified")}));
    EXPECT_EQ(p["conflicts"], json::array());

    fs::remove(s.b.ws / "col/c.yaml");
    s.b.sync();
    s.a.write("col/c.yaml", "c-A2\n");
    p = s.a.preview();
    EXPECT_EQ(p["conflicts"], json::array({{{"path", "col/c.yaml"}, {"kind", "localChangedRemoteDeleted"}}}));
    decisions = json::array({{{"path", "col/c.yaml"}, {"resolution", "keepTheirs"}}});
    EXPECT_EQ(s.a.apply(p, {{"push", true}, {"decisions", decisions}}).value,
              result(json::array({"col/d.yaml"}), json::array(), json::array({"col/c.yaml"}), json::array()));
    EXPECT_FALSE(fs::exists(s.a.ws / "col/c.yaml"));
    EXPECT_EQ(s.a.status()["pendingLocal"], 0);
}

TEST(S3Sync, StaleReviewsAndMissingObjects) {
    Pair s;
    // The bucket's manifest moved after the review.
    s.b.write("col/a.yaml", "a-B\n");
    json p = s.b.preview();
    s.a.write("col/c.yaml", "c-A\n");
    s.a.sync();
    const std::string state_before = s.b.state_file();
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    EXPECT_EQ(s.fake.object("team/col/a.yaml"), "a\n");
    EXPECT_EQ(s.b.read("col/c.yaml"), "c\n");
    EXPECT_EQ(s.b.state_file(), state_before);

    // A local file changed after the review.
    p = s.b.preview();
    s.b.write("col/b.yaml", "late\n");
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "your local files changed since the review; review again"));
    EXPECT_EQ(s.b.read("col/c.yaml"), "c\n");

    // A listed object that is gone: what was pulled before it stays and is recorded as synced, so
    // that the review and the status agree on what is left; nothing else of the state file moves.
    s.a.write("col/a.yaml", "a-A\n");
    s.a.write("col/b.yaml", "b-A\n");
    s.a.sync();
    s.b.write("col/a.yaml", "a\n");
    s.b.write("col/b.yaml", "b\n");
    p = s.b.preview();
    EXPECT_EQ(p["incoming"].size(), 3u);
    const std::string state_reviewed = s.b.state_file();
    s.fake.erase("team/col/b.yaml");
    EXPECT_EQ(s.b.apply(p, {{"push", false}}).value,
              app_error("sync_stale", "the remote changed since the review (object missing); review again"));
    EXPECT_EQ(s.b.read("col/a.yaml"), "a-A\n");
    json recorded = json::parse(state_reviewed);
    recorded["files"]["col/a.yaml"] = manifest_of(s.fake)["files"]["col/a.yaml"];
    EXPECT_EQ(json::parse(s.b.state_file()), recorded);
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
}

TEST(S3Sync, AnUnlistedObjectOfADeletedFileIsPulledBackIntoTheManifest) {
    Pair s;
    // The manifest lost an entry whose object is still there.
    json manifest = manifest_of(s.fake);
    manifest["files"].erase("col/c.yaml");
    s.fake.put(manifest_key, manifest.dump());
    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array({bucket_change("col/c.yaml", "deleted")}));
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/c.yaml"}), json::array(), json::array(), json::array()));
    EXPECT_EQ(manifest_of(s.fake)["files"]["col/c.yaml"],
              (json{{"sha256", remote::sha256_hex("c\n").value()}, {"size", 2}}));
}

TEST(S3Sync, BadRemoteInputFailsWithItsTextAndChangesNothing) {
    FakeS3 fake;
    Machine m(fake);
    m.write("col/collection.yaml", "c\n");
    fake.put(manifest_key, R"({"files": {"col/a.yaml": {"sha256": "x"}}})");
    Reply r = m.review();
    EXPECT_EQ(r.value["code"], "sync_error");
    EXPECT_EQ(r.value["message"], "invalid remote manifest");
    EXPECT_EQ(r.value["detail"], "missing field `size` at line 1 column 40");
    EXPECT_FALSE(fs::exists(m.ws / ".kelvanore-sync.json"));

    fake.erase(manifest_key);
    fake.intercept([](const S3Call&) { return std::optional<TestResponse>(TestResponse{403, {}, "no"}); });
    EXPECT_EQ(m.review().value, app_error("sync_auth", "S3 rejected the credentials"));
    fake.intercept([](const S3Call&) { return std::optional<TestResponse>(TestResponse{503, {}, "busy"}); });
    EXPECT_EQ(m.review().value, app_error("sync_error", "S3 returned 503 Service Unavailable", "busy"));
    EXPECT_FALSE(fs::exists(m.ws / ".kelvanore-sync.json"));
}

TEST(S3Sync, RemoteTestUsesATypedSecretWithoutStoringIt) {
    FakeS3 fake;
    Machine m(fake);  // its store holds the right secret under the normalised secretRef
    const auto test = [&](json config, std::optional<std::string> typed) {
        json args = {{"root", ""}, {"config", std::move(config)}, {"remoteUrl", "ext::ignored"}};
        if (typed) args["secret"] = *typed;
        return m.ip.call("sync_test", args).value;
    };
    const json good = bucket_config(fake);
    const json missing_secret = app_error(
        "sync_auth", "the S3 secret access key is missing from the keychain; configure sync again");
    json other_key = good;
    other_key["accessKeyId"] = "AKIDOTHER";
    json no_bucket = good;
    no_bucket["bucket"] = "gone";
    json bad_endpoint = good;
    bad_endpoint["endpoint"] = "s3.example.com";
    json refused = good;
    refused["endpoint"] = "http://127.0.0.1:" + std::to_string(closed_port());

    const struct {
        json config;
        std::optional<std::string> typed;
        json reply;
    } cases[] = {
        {good, std::nullopt, nullptr},
        {good, "", nullptr},  // an empty typed secret counts as none
        {good, "wrong", app_error("sync_auth", "S3 rejected the credentials")},
        {other_key, std::nullopt, missing_secret},
        {other_key, "typed-only", app_error("sync_auth", "S3 rejected the credentials")},
        {no_bucket, secret, app_error("sync_not_configured", "S3 bucket not found; check endpoint, bucket and region",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code></Error>")},
        {bad_endpoint, secret, app_error("sync_not_configured", "invalid S3 endpoint", "relative URL without a base")},
    };
    for (const auto& c : cases) {
        const json reply = test(c.config, c.typed);
        EXPECT_EQ(reply, c.reply) << c.config.dump();
        EXPECT_EQ(reply.dump().find("Secret+Key"), std::string::npos);
    }
    const json offline = test(refused, secret);
    EXPECT_EQ(offline["code"], "sync_offline");
    EXPECT_EQ(offline["message"], "cannot reach the S3 endpoint");

    // The store still holds exactly the configured secret and nothing more.
    EXPECT_EQ(*m.store->get("kelvanore/sync/bkt/AKIDFAKE"), std::optional<std::string>(secret));
    EXPECT_EQ(*m.store->get("kelvanore/sync/bkt/AKIDOTHER"), std::nullopt);
    EXPECT_EQ(*m.store->get("kelvanore/sync/gone/AKIDFAKE"), std::nullopt);
    // The test wrote nothing into the bucket.
    EXPECT_TRUE(fake.objects().empty());
}

// ---- reviews that do not match the two sides -------------------------------------------

// A review edited on its way back (or kept from an older state) is refused before anything
// moves: the lists are those that the bucket and the local files give now.
TEST(S3Sync, AReviewWhoseListsDoNotMatchBothSidesIsStale) {
    Pair s;
    s.b.write("col/local-only.yaml", "never synced\n");  // outgoing added on B
    s.a.write("col/theirs.yaml", "from A\n");            // incoming added on B
    s.a.sync();
    const json p = s.b.preview();
    ASSERT_EQ(p["outgoing"], json::array({bucket_change("col/local-only.yaml", "added")}));
    ASSERT_EQ(p["incoming"].size(), 1u);
    const json theirs = p["incoming"][0];

    const auto edited = [&](const std::function<void(json&)>& edit) {
        json q = p;
        edit(q);
        return q;
    };
    const json forged[] = {
        // The local-only file moved to incoming as a deletion.
        edited([](json& q) {
            q["outgoing"] = json::array();
            q["incoming"].push_back(bucket_change("col/local-only.yaml", "deleted"));
        }),
        // Another user's file sent back as an outgoing deletion.
        edited([&](json& q) {
            q["incoming"] = json::array();
            q["outgoing"].push_back(bucket_change(theirs["path"], "deleted"));
        }),
        // A file both sides agree on, made a conflict taken from the remote.
        edited([](json& q) {
            q["conflicts"].push_back({{"path", "col/a.yaml"}, {"kind", "localChangedRemoteDeleted"}});
        }),
        // The kind of a listed change altered.
        edited([](json& q) { q["outgoing"][0]["kind"] = "deleted"; }),
    };
    const std::string state_before = s.b.state_file();
    const auto bucket_before = s.fake.objects();
    for (const json& q : forged) {
        json decisions = json::array();
        for (const json& c : q["conflicts"]) decisions.push_back({{"path", c["path"]}, {"resolution", "keepTheirs"}});
        EXPECT_EQ(s.b.apply(q, {{"push", true}, {"decisions", decisions}}).value,
                  app_error("sync_stale", "the remote changed since the review; review again"))
            << q.dump();
        EXPECT_EQ(s.b.read("col/local-only.yaml"), "never synced\n");
        EXPECT_EQ(s.b.read("col/a.yaml"), "a\n");
        EXPECT_EQ(s.fake.objects(), bucket_before);
        EXPECT_EQ(s.b.state_file(), state_before);
    }
    // The review as it came still applies.
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/theirs.yaml"}), json::array({"col/local-only.yaml"}), json::array(),
                     json::array()));
}

// Links in the workspace are not synced: a collection subfolder or file that is a link to a place
// outside the workspace is left out of both sides, never read as a local deletion, and the review
// names each such link once. So does a whole collection that became a link; a link at the top
// behind which the bucket has nothing is not named.
TEST(S3Sync, PathsBelowALinkThatLeadsOutsideAreLeftOutOfBothSides) {
    Pair s;
    s.a.write("col/sub/x.yaml", "x\n");
    s.a.write("col/sub/y.yaml", "y\n");
    s.a.write("col/f.yaml", "f\n");
    s.a.write("col2/collection.yaml", "c2\n");
    s.a.write("col2/r.yaml", "r\n");
    s.a.sync();
    s.b.sync();
    // On B the folders and the file move outside the workspace, with links left in their place.
    const fs::path outside = s.b.place / "outside";
    fs::create_directories(outside / "elsewhere");
    fs::rename(s.b.ws / "col/sub", outside / "sub");
    fs::rename(s.b.ws / "col/f.yaml", outside / "f.yaml");
    fs::rename(s.b.ws / "col2", outside / "col2");
    fs::create_directory_symlink(outside / "sub", s.b.ws / "col/sub");
    fs::create_symlink(outside / "f.yaml", s.b.ws / "col/f.yaml");
    fs::create_directory_symlink(outside / "col2", s.b.ws / "col2");
    fs::create_directory_symlink(outside / "elsewhere", s.b.ws / "elsewhere");
    s.a.write("col/sub/x.yaml", "x-A\n");
    s.a.write("col/f.yaml", "f-A\n");
    s.a.sync();
    s.b.write("col/a.yaml", "a-B\n");

    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/a.yaml", "modified")}));
    EXPECT_EQ(p["conflicts"], json::array());
    const std::string link = "a link; links are not synced";
    const std::string behind = "behind a link; nothing is synced through a link";
    EXPECT_EQ(p["skipped"], json::array({skipped("col/f.yaml", link), skipped("col/sub", link),
                                         skipped("col/sub/x.yaml", behind), skipped("col/sub/y.yaml", behind),
                                         skipped("col2", link), skipped("col2/collection.yaml", behind),
                                         skipped("col2/r.yaml", behind)}));
    // The review with its skipped list applies as it came.
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array(), json::array({"col/a.yaml"}), json::array(), json::array()));
    EXPECT_EQ(s.fake.object("team/col2/r.yaml"), "r\n");
    EXPECT_EQ(s.fake.object("team/col/sub/x.yaml"), "x-A\n");
    EXPECT_EQ(s.fake.object("team/col/sub/y.yaml"), "y\n");
    EXPECT_EQ(s.fake.object("team/col/f.yaml"), "f-A\n");
    EXPECT_EQ(read_text(outside / "sub/x.yaml"), "x\n");
    EXPECT_EQ(read_text(outside / "f.yaml"), "f\n");
    EXPECT_TRUE(fs::is_symlink(s.b.ws / "col/sub"));
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    // A forged review that names a path below the link is stale.
    p = s.b.preview();
    p["incoming"].push_back(bucket_change("col/sub/x.yaml", "modified"));
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    EXPECT_EQ(read_text(outside / "sub/x.yaml"), "x\n");
    // A review with nothing left out has no skipped list.
    EXPECT_FALSE(s.a.preview().contains("skipped"));
}

// Links are not synced on the bucket's road either, also those that stay inside the workspace: a
// link back into its own folder pushes no phantom files, and links to a folder or a file beside
// them push nothing twice. Each is named once.
TEST(S3Sync, LinksInsideTheWorkspacePushNothing) {
    FakeS3 fake;
    Machine a(fake);
    a.write("col/collection.yaml", "c\n");
    a.write("col/a.yaml", "a\n");
    a.write("col/sub/b.yaml", "b\n");
    fs::create_directory_symlink(".", a.ws / "col/loop");
    fs::create_directory_symlink("sub", a.ws / "col/near");
    fs::create_symlink("a.yaml", a.ws / "col/same.yaml");
    const json p = a.preview();
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/a.yaml", "added"), bucket_change("col/collection.yaml", "added"),
                                          bucket_change("col/sub/b.yaml", "added")}));
    const std::string link = "a link; links are not synced";
    EXPECT_EQ(p["skipped"], json::array({skipped("col/loop", link), skipped("col/near", link),
                                         skipped("col/same.yaml", link)}));
    EXPECT_EQ(a.apply(p, {{"push", true}}).value,
              result(json::array(), json::array({"col/a.yaml", "col/collection.yaml", "col/sub/b.yaml"}), json::array(),
                     json::array()));
    const json manifest = manifest_of(fake);
    json files = json::array();
    for (const auto& [path, entry] : manifest["files"].items()) files.push_back(path);
    EXPECT_EQ(files, json::array({"col/a.yaml", "col/collection.yaml", "col/sub/b.yaml"}));
    EXPECT_EQ(a.status()["pendingLocal"], 0);
    const json again = a.preview();
    EXPECT_EQ(again["incoming"].size() + again["outgoing"].size() + again["conflicts"].size(), 0u) << again;
}

// Manifest entries that no file system takes (a NUL, a name over 255 bytes, a path over the
// system's limit, "..") are left out of the review, which names those in collection folders with
// the reason; the rest syncs, and the entries stay in the manifest for those who can use them.
TEST(S3Sync, ManifestEntriesTheFileSystemCannotTakeAreLeftOutAndTheRestSyncs) {
    Pair s;
    std::string deep = "col/";
    for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
    deep += "deep.yaml";
    const std::string bad_keys[] = {
        std::string("col/nul\0.yaml", 13),
        "col/" + std::string(300, 'n') + ".yaml",
        deep,
        "col/../up.yaml",
        "col/sub/../../col2.yaml",
        "col/../../escape.yaml",
        "col//e.yaml",
        "col/b\\s.yaml",
        "col/c:d.yaml",
        "/etc/kv-abs.yaml",
    };
    json manifest = manifest_of(s.fake);
    for (const std::string& key : bad_keys) {
        s.fake.put("team/" + key, "bad\n");
        manifest["files"][key] = {{"sha256", remote::sha256_hex("bad\n").value()}, {"size", 4}};
    }
    s.fake.put("team/col/new.yaml", "new\n");
    manifest["files"]["col/new.yaml"] = {{"sha256", remote::sha256_hex("new\n").value()}, {"size", 4}};
    // And one whose path is not UTF-8, which the next manifest written leaves out.
    std::string text = manifest.dump();
    const std::string files_start = "\"files\":{";
    text.insert(text.find(files_start) + files_start.size(), "\"col/\xff.yaml\":{\"sha256\":\"00\",\"size\":4},");
    s.fake.put("team/col/\xff.yaml", "bad\n");
    s.fake.put(manifest_key, text);

    s.b.write("col/a.yaml", "a-B\n");
    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array({bucket_change("col/new.yaml", "added")}));
    EXPECT_EQ(p["outgoing"], json::array({bucket_change("col/a.yaml", "modified")}));
    EXPECT_EQ(p["conflicts"], json::array());
    const std::string too_long = "the name is too long for the file system";
    const std::string dot_part = "a part \".\" or \"..\" in the path; no file of the workspace has it";
    EXPECT_EQ(p["skipped"], json::array({
                                skipped("/etc/kv-abs.yaml", "an absolute path; no file of the workspace has it"),
                                skipped("col/../../escape.yaml", dot_part),
                                skipped("col/../up.yaml", dot_part),
                                skipped("col//e.yaml", "an empty part in the path; no file of the workspace has it"),
                                skipped("col/b\\s.yaml", "the name holds a backslash, which a Windows machine cannot hold"),
                                skipped("col/c:d.yaml", "the name holds a colon, which a Windows machine cannot hold"),
                                skipped(deep, too_long),
                                skipped("col/" + std::string(300, 'n') + ".yaml", too_long),
                                skipped("col/nul\xEF\xBF\xBD.yaml", "the name holds a NUL byte"),
                                skipped("col/sub/../../col2.yaml", dot_part),
                                skipped("col/\xEF\xBF\xBD.yaml", "the name is not valid UTF-8"),
                            }));
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/new.yaml"}), json::array({"col/a.yaml"}), json::array(), json::array()));
    EXPECT_EQ(s.b.read("col/new.yaml"), "new\n");
    for (const std::string& key : bad_keys) {
        EXPECT_TRUE(manifest_of(s.fake)["files"].contains(key)) << key;
        EXPECT_EQ(s.fake.object("team/" + key), "bad\n");
    }
    EXPECT_FALSE(manifest_of(s.fake)["files"].contains("col/\xef\xbf\xbd.yaml"));
    EXPECT_EQ(manifest_of(s.fake)["files"].size(), 4u + 10u + 1u);
    EXPECT_EQ(s.fake.object("team/col/\xff.yaml"), "bad\n");
    // Later applies go on as well, on both machines.
    s.b.write("col/b.yaml", "b-B\n");
    EXPECT_EQ(s.b.sync(), result(json::array(), json::array({"col/b.yaml"}), json::array(), json::array()));
    EXPECT_EQ(s.a.sync(), result(json::array({"col/a.yaml", "col/b.yaml", "col/new.yaml"}), json::array(),
                                 json::array(), json::array()));
}

// ---- a file on one side, a folder on the other -------------------------------------------

// A path that is a file on one side and a folder on the other, synced or not, is refused before
// anything moves: the user's bytes stay, nothing else is pulled, and neither the bucket nor the
// state file changes. A folder that holds nothing but files the remote deleted gives way to the
// remote's file, also when the user takes theirs over a kept edit inside it.
TEST(S3Sync, AFileWhereTheOtherSideHasAFolderNeverTakesTheUsersWork) {
    struct Case {
        std::string name;
        std::function<void(Pair&)> setup;  // both machines, up to B's review
        json decisions;
        std::string refused;  // the path named, or "" when the apply goes through
        std::string kept;     // a file of B that must hold "mine\n" after a refusal
    };
    // Machine A pushes, with an edit of col/a.yaml that B's review lists before col/d.yaml.
    const auto push_from_a = [](Pair& s) {
        s.a.write("col/a.yaml", "a-A\n");
        s.a.sync();
    };
    // Both machines hold col/d.yaml/e.yaml; then A makes col/d.yaml a file.
    const auto folder_became_file = [&](Pair& s) {
        s.a.write("col/d.yaml/e.yaml", "e\n");
        s.a.sync();
        s.b.sync();
        fs::remove_all(s.a.ws / "col/d.yaml");
        s.a.write("col/d.yaml", "theirs\n");
        push_from_a(s);
    };
    const json keep_mine = json::array({{{"path", "col/d.yaml/e.yaml"}, {"resolution", "keepMine"}}});
    const json keep_theirs = json::array({{{"path", "col/d.yaml/e.yaml"}, {"resolution", "keepTheirs"}}});
    const std::vector<Case> cases{
        {"a new file where the user has a folder of never-synced work",
         [&](Pair& s) {
             s.b.write("col/d.yaml/notes.txt", "mine\n");
             s.a.write("col/d.yaml", "theirs\n");
             push_from_a(s);
         },
         json::array(), "col/d.yaml", "col/d.yaml/notes.txt"},
        {"a new file where the user has a folder of new synced files",
         [&](Pair& s) {
             s.b.write("col/d.yaml/new.yaml", "mine\n");
             s.a.write("col/d.yaml", "theirs\n");
             push_from_a(s);
         },
         json::array(), "col/d.yaml", "col/d.yaml/new.yaml"},
        {"a new folder where the user has a file of its own",
         [&](Pair& s) {
             s.b.write("col/d.yaml", "mine\n");
             s.a.write("col/d.yaml/e.yaml", "theirs\n");
             push_from_a(s);
         },
         json::array(), "col/d.yaml", "col/d.yaml"},
        {"a kept edit below a path the remote made a file",
         [&](Pair& s) {
             folder_became_file(s);
             s.b.write("col/d.yaml/e.yaml", "mine\n");
         },
         keep_mine, "col/d.yaml", "col/d.yaml/e.yaml"},
        {"a folder of the remote's own files that became a file", folder_became_file, json::array(), "", ""},
        {"an edit below a path the remote made a file, taken from the remote",
         [&](Pair& s) {
             folder_became_file(s);
             s.b.write("col/d.yaml/e.yaml", "mine\n");
         },
         keep_theirs, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair s;
        c.setup(s);
        const json p = s.b.preview();
        const std::string state_before = s.b.state_file();
        const auto bucket_before = s.fake.objects();
        for (bool push : {false, true}) {
            Reply r = s.b.apply(p, {{"push", push}, {"decisions", c.decisions}});
            if (c.refused.empty()) {
                ASSERT_TRUE(r.ok) << r.value;
                EXPECT_EQ(s.b.read("col/d.yaml"), "theirs\n");
                EXPECT_EQ(s.b.read("col/a.yaml"), "a-A\n");
                const json again = s.b.preview();
                EXPECT_EQ(again["incoming"].size() + again["outgoing"].size() + again["conflicts"].size(), 0u) << again;
                break;
            }
            EXPECT_EQ(r.value, app_error("sync_error", c.refused + " is a file on one side and a folder on the other; "
                                                                   "keep theirs, or move it and review again"));
            EXPECT_EQ(s.b.read(c.kept), "mine\n");
            EXPECT_EQ(s.b.read("col/a.yaml"), "a\n");
            EXPECT_EQ(s.b.state_file(), state_before);
            EXPECT_EQ(s.fake.objects(), bucket_before);
        }
    }
}

// ---- two machines at once ------------------------------------------------------------------

TEST(S3Sync, AnObjectChangedByAnotherWriterIsNeverReplacedAndTheApplyPutsBackItsWork) {
    Pair s;
    s.b.write("col/a.yaml", "a-B\n");   // modified, pushed first
    s.b.write("col/m.yaml", "m-B\n");   // new key, pushed second
    s.b.write("col/z.yaml", "z-B\n");   // new key, pushed last
    json p = s.b.preview();
    // Another machine writes col/z.yaml and then col/a.yaml between this review and the manifest.
    s.fake.put("team/col/z.yaml", "z-other\n");
    const auto bucket_before = s.fake.objects();
    const std::string state_before = s.b.state_file();
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    // The other writer's bytes stay; a.yaml and m.yaml, already written, were put back.
    EXPECT_EQ(s.fake.objects(), bucket_before);
    EXPECT_EQ(s.b.state_file(), state_before);

    // The same when the other machine's manifest lands while this apply pushes.
    s.fake.erase("team/col/z.yaml");
    p = s.b.preview();
    const auto clean = s.fake.objects();
    bool written = false;
    s.fake.on_call([&](const S3Call& call) {
        if (written || call.method != "PUT" || call.key != "team/col/z.yaml") return;
        written = true;
        json manifest = json::parse(s.fake.object(manifest_key).value());
        manifest["files"]["col/other.yaml"] = {{"sha256", "00"}, {"size", 0}};
        s.fake.put(manifest_key, manifest.dump());
    });
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              app_error("sync_stale", "the remote changed since the review; review again"));
    auto after = s.fake.objects();
    after.erase(manifest_key);
    auto expected = clean;
    expected.erase(manifest_key);
    EXPECT_EQ(after, expected);
}

TEST(S3Sync, AnObjectLeftByAnApplyThatLostItsConnectionIsTakenWhenItHoldsTheSameBytes) {
    Pair s;
    s.b.write("col/n.yaml", "n\n");
    s.b.write("col/a.yaml", "a-B\n");
    json p = s.b.preview();
    s.fake.put("team/col/n.yaml", "n\n");    // the same bytes: a leftover of this very push
    s.fake.put("team/col/a.yaml", "a-B\n");  // also over a listed entry
    s.fake.clear_calls();
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array(), json::array({"col/a.yaml", "col/n.yaml"}), json::array(), json::array()));
    EXPECT_EQ(manifest_of(s.fake)["files"]["col/n.yaml"]["sha256"], remote::sha256_hex("n\n").value());
    // The leftover of the new key meets the create's condition, which the bucket refuses; the
    // listed one is read and not written. Only the manifest is written.
    std::vector<std::string> puts;
    for (const S3Call& call : s.fake.calls()) {
        if (call.method == "PUT") puts.push_back(call.key + " " + call.header("if-none-match"));
    }
    EXPECT_EQ(puts, (std::vector<std::string>{"team/col/n.yaml *", std::string(manifest_key) + " "}));
}

// A push writes each new file with one conditional create and reads none of them first.
TEST(S3Sync, APushOfNewFilesSendsOneConditionalPutEach) {
    FakeS3 fake;
    Machine a(fake);
    a.write("col/collection.yaml", "c\n");
    a.write("col/a.yaml", "a\n");
    a.write("col/sub/b.yaml", "b\n");
    const json p = a.preview();
    fake.clear_calls();
    EXPECT_EQ(a.apply(p, {{"push", true}}).value,
              result(json::array(), json::array({"col/a.yaml", "col/collection.yaml", "col/sub/b.yaml"}), json::array(),
                     json::array()));
    std::vector<std::string> calls;
    for (const S3Call& call : fake.calls()) {
        calls.push_back(call.method + " " + call.key + " " + call.header("if-none-match"));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"GET team/.kelvanore-manifest.json ", "PUT team/col/a.yaml *",
                                               "PUT team/col/collection.yaml *", "PUT team/col/sub/b.yaml *",
                                               "PUT team/.kelvanore-manifest.json *"}));
    EXPECT_EQ(fake.object("team/col/sub/b.yaml"), "b\n");
}

TEST(S3Sync, APushedFileIsRecordedWithTheBytesThatWentUp) {
    Pair s;
    s.a.write("col/a.yaml", "a-A\n");
    s.a.sync();
    s.b.write("col/c.yaml", "c-B\n");
    json p = s.b.preview();
    // The file changes after the review was checked, while the apply pulls.
    s.fake.on_call([&](const S3Call& call) {
        if (call.method == "GET" && call.key == "team/col/a.yaml") s.b.write("col/c.yaml", "c-late\n");
    });
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/a.yaml"}), json::array({"col/c.yaml"}), json::array(), json::array()));
    EXPECT_EQ(s.fake.object("team/col/c.yaml"), "c-late\n");
    const json entry = manifest_of(s.fake)["files"]["col/c.yaml"];
    EXPECT_EQ(entry["sha256"], remote::sha256_hex("c-late\n").value());
    EXPECT_EQ(entry["size"], 7);
    EXPECT_EQ(json::parse(s.b.state_file())["files"]["col/c.yaml"], entry);
    s.fake.on_call({});
    p = s.b.preview();
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["incoming"], json::array());
    // The other machine sees the change and nothing more.
    p = s.a.preview();
    EXPECT_EQ(p["incoming"], json::array({bucket_change("col/c.yaml", "modified", entry)}));
}

// ---- every road takes the same entries -------------------------------------------------------

// A path "col/d0/d1/.../d{n-1}/deep.yaml" of n folders below the collection.
std::string deep_s3_path(int folders) {
    std::string path = "col/";
    for (int i = 0; i < folders; ++i) path += "d" + std::to_string(i) + "/";
    return path + "deep.yaml";
}

// Lists a file in the bucket as another client that wrote it would.
void put_listed(FakeS3& fake, const std::string& path, const std::string& bytes) {
    fake.put(std::string("team/") + path, bytes);
    json manifest = manifest_of(fake);
    manifest["files"][path] = {{"sha256", remote::sha256_hex(bytes).value()}, {"size", bytes.size()}};
    fake.put(manifest_key, manifest.dump());
}

// Files at any depth below a collection's "environments" folder (which the loader does not walk
// for requests) are pulled and pushed, and once synced never read as deleted: no push takes away
// from the bucket a file that the workspace holds.
TEST(S3Sync, FilesAtAnyDepthSyncBothWaysAndNoPushDeletesThem) {
    for (int folders : {63, 100}) {
        SCOPED_TRACE(folders);
        Pair s;
        const std::string theirs = "col/environments/" + deep_s3_path(folders).substr(4);
        put_listed(s.fake, theirs, "deep\n");
        json p = s.b.preview();
        EXPECT_EQ(p["incoming"], json::array({bucket_change(theirs, "added")}));
        EXPECT_EQ(s.b.apply(p, {{"push", true}}).value, result(json::array({theirs}), json::array(), json::array(), json::array()));
        EXPECT_EQ(s.b.read(theirs), "deep\n");
        p = s.b.preview();
        EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
        EXPECT_EQ(s.b.status()["pendingLocal"], 0);
        EXPECT_EQ(s.b.apply(p, {{"push", true}}).value, result(json::array(), json::array(), json::array(), json::array()));
        EXPECT_EQ(s.fake.object("team/" + theirs), "deep\n");

        // The user's own deep file goes up and comes down on the other machine.
        const std::string mine = "col/environments/mine/" + deep_s3_path(folders).substr(4);
        s.b.write(mine, "mine\n");
        EXPECT_EQ(s.b.status()["pendingLocal"], 1);
        EXPECT_EQ(s.b.sync(), result(json::array(), json::array({mine}), json::array(), json::array()));
        EXPECT_EQ(s.a.sync(), result(json::array({theirs, mine}), json::array(), json::array(), json::array()));
        EXPECT_EQ(s.a.read(mine), "mine\n");
    }
}

// The loader refuses a request file more than 32 folders below its collection folder and a file
// over 64 MiB, and the collection would not open with one: such an entry of the bucket's is named
// under skipped and never written (the user's own version of it stays), the user's own is never
// pushed, neither is a deletion on either side, and the status counts none of them. At the limits
// (32 folders, and any depth below "environments", which the loader does not walk) files come in.
TEST(S3Sync, FilesTheLoaderRefusesAreNamedAndNeitherPulledPushedNorDeleted) {
    Pair s;
    const std::string big(model::max_model_file_bytes + 1, 'b');
    const std::string at_limit = deep_s3_path(32);
    const std::string too_deep = deep_s3_path(33);
    const std::string environments = "col/environments/" + deep_s3_path(40).substr(4);
    const std::string mine_deep = "col/mine/" + deep_s3_path(32).substr(4);
    const std::string too_deep_reason = "more than 32 folders below its collection folder; the collection would not open with it";
    const std::string too_large_reason = "larger than 64 MiB; the collection would not open with it";
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {at_limit, "in\n"}, {too_deep, "deep\n"}, {environments, "env\n"}, {"col/big.yaml", big}, {"col/a.yaml", big}}) {
        put_listed(s.fake, path, bytes);
    }
    s.b.write(mine_deep, "mine\n");
    s.b.write("col/mine-big.yaml", big);
    const json skipped_list = json::array({skipped("col/a.yaml", too_large_reason), skipped("col/big.yaml", too_large_reason),
                                           skipped(too_deep, too_deep_reason), skipped("col/mine-big.yaml", too_large_reason),
                                           skipped(mine_deep, too_deep_reason)});
    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array({bucket_change(at_limit, "added"), bucket_change(environments, "added")}));
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p["conflicts"], json::array());
    EXPECT_EQ(p.value("skipped", json()), skipped_list);
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({at_limit, environments}), json::array(), json::array(), json::array()));
    EXPECT_EQ(s.b.read(at_limit), "in\n");
    EXPECT_EQ(s.b.read("col/a.yaml"), "a\n");
    EXPECT_FALSE(fs::exists(s.b.ws / too_deep));
    EXPECT_FALSE(fs::exists(s.b.ws / "col/big.yaml"));
    EXPECT_EQ(s.b.read(mine_deep), "mine\n");
    EXPECT_EQ(fs::file_size(s.b.ws / "col/mine-big.yaml"), big.size());
    EXPECT_EQ(s.fake.object("team/" + too_deep), "deep\n");
    EXPECT_EQ(s.fake.object("team/col/a.yaml").value().size(), big.size());
    EXPECT_FALSE(s.fake.object("team/" + mine_deep));
    EXPECT_FALSE(s.fake.object("team/col/mine-big.yaml"));
    EXPECT_TRUE(manifest_of(s.fake)["files"].contains(too_deep));
    // Neither a pending change nor a phantom deletion afterwards, on either machine.
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    p = s.b.preview();
    EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
    EXPECT_EQ(p.value("skipped", json()), skipped_list);
    EXPECT_EQ(s.a.sync(), result(json::array({at_limit, environments}), json::array(), json::array(), json::array()));
    EXPECT_EQ(s.a.read("col/a.yaml"), "a\n");
}

// A name with a line break is carried by neither road: the review names the bucket's entry and
// the user's own file under skipped with the reason, the apply writes nothing of the kind, and the
// status counts neither.
TEST(S3Sync, NamesWithALineBreakAreNamedAndNeitherPulledNorPushed) {
    Pair s;
    put_listed(s.fake, "col/n\nl.yaml", "theirs\n");
    s.b.write("col/u\nv.yaml", "mine\n");
    s.b.write("col/sub\nfolder/w.yaml", "mine\n");
    const std::string reason = "the name holds a line break";
    const json p = s.b.preview();
    EXPECT_EQ(p["incoming"], json::array());
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p.value("skipped", json()), json::array({skipped("col/n\nl.yaml", reason), skipped("col/sub\nfolder/w.yaml", reason),
                                         skipped("col/u\nv.yaml", reason)}));
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value, result(json::array(), json::array(), json::array(), json::array()));
    EXPECT_FALSE(fs::exists(s.b.ws / "col/n\nl.yaml"));
    EXPECT_EQ(s.b.read("col/u\nv.yaml"), "mine\n");
    EXPECT_FALSE(s.fake.object("team/col/u\nv.yaml"));
    EXPECT_EQ(s.fake.object("team/col/n\nl.yaml"), "theirs\n");
    EXPECT_TRUE(manifest_of(s.fake)["files"].contains("col/n\nl.yaml"));
}

// A path with a part that git takes for its ".git" folder is carried by neither road: the
// bucket's entries are named under skipped with the reason and never written, the user's own (those
// the walk meets: hidden folders are never walked) are named and never pushed, and the status
// counts none. Their near neighbours come in.
TEST(S3Sync, PathsInAGitFolderAreNamedAndNeitherPulledNorPushed) {
    Pair s;
    const std::string reason =
        "in a folder that git takes for its .git folder; git refuses the path and the collection does not read it";
    std::vector<std::string> named;
    for (const std::string& path : git_folder_request_paths) {
        put_listed(s.fake, "col/" + path, "theirs\n");
        named.push_back("col/" + path);
        if (path.front() == '.' || path.find("/.") != std::string::npos) continue;
        s.b.write("col/mine/" + path, "mine\n");
        named.push_back("col/mine/" + path);
    }
    std::sort(named.begin(), named.end());
    json skipped_list = json::array();
    for (const std::string& path : named) skipped_list.push_back(skipped(path, reason));
    json incoming = json::array();
    std::vector<std::string> near;
    for (const std::string& path : near_git_folder_request_paths) near.push_back("col/" + path);
    std::sort(near.begin(), near.end());
    for (const std::string& path : near) {
        put_listed(s.fake, path, "near\n");
        incoming.push_back(bucket_change(path, "added"));
    }
    json p = s.b.preview();
    EXPECT_EQ(p["incoming"], incoming);
    EXPECT_EQ(p["outgoing"], json::array());
    EXPECT_EQ(p.value("skipped", json()), skipped_list);
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json(near), json::array(), json::array(), json::array()));
    for (const std::string& path : git_folder_request_paths) {
        EXPECT_FALSE(fs::exists(s.b.ws / "col" / path)) << path;
        EXPECT_FALSE(s.fake.object("team/col/mine/" + path)) << path;
    }
    for (const std::string& path : near) EXPECT_EQ(s.b.read(path), "near\n");
    p = s.b.preview();
    EXPECT_EQ(p["incoming"].size() + p["outgoing"].size() + p["conflicts"].size(), 0u) << p;
    EXPECT_EQ(p.value("skipped", json()), skipped_list);
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
}

// ---- one class per path -----------------------------------------------------------------------

json bucket_lists_of(const json& p) { return {p["incoming"], p["outgoing"], p["conflicts"], p.value("skipped", json())}; }

// A synced file that the user replaced by a FIFO is named under skipped: the push deletes no
// object for it, nothing is pulled over it, and the other changes of both sides sync.
TEST(S3Sync, AFileTheUserReplacedByAFifoIsNamedAndTheRestSyncs) {
    Pair s;
    fs::remove(s.b.ws / "col/a.yaml");
    ASSERT_EQ(::mkfifo((s.b.ws / "col/a.yaml").c_str(), 0600), 0);
    s.a.write("col/b.yaml", "b-A\n");
    s.a.sync();
    s.b.write("col/c.yaml", "c-B\n");
    const json skipped_list = json::array({skipped("col/a.yaml", "a FIFO, not a file; the collection would not open with it")});
    const json entries = manifest_of(s.fake)["files"];
    json p = s.b.preview();
    EXPECT_EQ(bucket_lists_of(p), json({json::array({bucket_change("col/b.yaml", "modified", entries["col/b.yaml"])}),
                                 json::array({bucket_change("col/c.yaml", "modified")}), json::array(), skipped_list}));
    EXPECT_EQ(s.b.status()["pendingLocal"], 1);
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/b.yaml"}), json::array({"col/c.yaml"}), json::array(), json::array()));
    EXPECT_EQ(s.fake.object("team/col/a.yaml"), "a\n");
    EXPECT_TRUE(manifest_of(s.fake)["files"].contains("col/a.yaml"));
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
    EXPECT_EQ(bucket_lists_of(s.b.preview()), json({json::array(), json::array(), json::array(), skipped_list}));
    EXPECT_EQ(s.a.sync(), result(json::array({"col/c.yaml"}), json::array(), json::array(), json::array()));
}

// An apply that fails half way (a file it cannot write) leaves what it pulled in place and
// recorded; the review, the status and the next apply then agree on what is left: the files it
// wrote are no change on either side, and the user's own edit is the one pending change.
TEST(S3Sync, AfterAnApplyThatFailsHalfWayTheReviewTheStatusAndTheApplyAgree) {
    Pair s;
    const std::string big(std::size_t{2} << 20, 'b');
    s.a.write("col/f1/r1.yaml", "1\n");
    s.a.write("col/f1/r2.yaml", "2\n");
    s.a.write("col/f3/r3.yaml", "3\n");
    s.a.sync();
    put_listed(s.fake, "col/f2/big.yaml", big);
    s.b.write("col/c.yaml", "c-B\n");
    json p = s.b.preview();
    ASSERT_EQ(p["incoming"].size(), 4u) << p;
    {
        FileSizeLimit limit(std::size_t{1} << 20);
        Reply failed = s.b.apply(p, {{"push", true}});
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.value["code"], "io_error") << failed.value;
    }
    EXPECT_EQ(s.b.read("col/f1/r1.yaml"), "1\n");
    const json entries = manifest_of(s.fake)["files"];
    p = s.b.preview();
    EXPECT_EQ(bucket_lists_of(p), json({json::array({bucket_change("col/f2/big.yaml", "added"),
                                              bucket_change("col/f3/r3.yaml", "added", entries["col/f3/r3.yaml"])}),
                                 json::array({bucket_change("col/c.yaml", "modified")}), json::array(), json()}));
    EXPECT_EQ(s.b.status()["pendingLocal"], 1);
    EXPECT_EQ(s.b.apply(p, {{"push", true}}).value,
              result(json::array({"col/f2/big.yaml", "col/f3/r3.yaml"}), json::array({"col/c.yaml"}), json::array(),
                     json::array()));
    EXPECT_EQ(s.b.status()["pendingLocal"], 0);
}

}  // namespace
}  // namespace kv::test
