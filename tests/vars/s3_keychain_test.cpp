// S3 sync on the desktop's credential store: the secret saved by sync_configure signs the review,
// a secret typed into the remote test is used for that test alone, and the program itself, killed
// during a push, finishes the push on the next apply.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/bridge_session.hpp"
#include "support/fake_s3.hpp"
#include "support/in_process.hpp"
#include "vars/keychain_secret_store.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::test::FakeS3;
using kv::test::InProcess;
using kv::vars::KeychainSecretStore;

TEST(KeychainStore, BucketSyncSignsWithTheStoredSecretAndATypedOneIsNeverStored) {
    FakeS3 fake;
    InProcess app;
    const fs::path ws = app.root() / "ws";
    fs::create_directories(ws / "col");
    std::ofstream(ws / "col/collection.yaml") << "c\n";
    ASSERT_TRUE(app.call("workspace_add", {{"name", "Bucket"}, {"root", ws.string()}}).ok);
    const json config = {{"auto", "off"},           {"kind", "s3"},     {"endpoint", fake.endpoint()},
                         {"region", "auto"},        {"bucket", "bkt"},  {"prefix", ""},
                         {"accessKeyId", "AKIDFAKE"}, {"pathStyle", true}};
    const std::string ref = "kelvanore/sync/bkt/AKIDFAKE";
    const std::string secret = fake.options().secret;
    auto configured = app.call("sync_configure", {{"root", ws.string()}, {"config", config}, {"secret", secret}});
    ASSERT_TRUE(configured.ok) << configured.value.dump();
    EXPECT_EQ(*KeychainSecretStore().get(ref), std::optional<std::string>(secret));

    auto preview = app.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(preview.ok) << preview.value.dump();
    EXPECT_EQ(preview.value["outgoing"].size(), 1u);
    auto applied = app.call("sync_apply", {{"root", ws.string()}, {"preview", preview.value}, {"request", {{"push", true}}}});
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(fake.object("col/collection.yaml"), "c\n");

    auto wrong = app.call("sync_test", {{"root", ""}, {"config", config}, {"secret", "typed-wrong"}});
    EXPECT_EQ(wrong.value["code"], "sync_auth");
    EXPECT_EQ(app.call("sync_test", {{"root", ""}, {"config", config}}).value, nullptr);
    EXPECT_EQ(*KeychainSecretStore().get(ref), std::optional<std::string>(secret));
}

}  // namespace

namespace {

using kv::test::BridgeSession;
using kv::test::S3Call;
using kv::test::Sandbox;

// A push killed (kill -9) half way leaves objects that the manifest does not list yet. The next
// review and apply, by a new program, take those that hold the same bytes (the create's
// condition refuses them, one read tells they are this workspace's) and push the rest; the
// manifest then lists every file.
TEST(KeychainStore, APushKilledHalfWayIsFinishedByTheNextApply) {
    FakeS3 fake;
    Sandbox box;
    const fs::path ws = box.root() / "ws";
    fs::create_directories(ws / "col");
    std::ofstream(ws / "col/collection.yaml") << "c\n";
    constexpr int files = 20;
    for (int i = 0; i < files; ++i) std::ofstream(ws / ("col/r" + std::to_string(i) + ".yaml")) << "v: " << i << "\n";
    kv::test::Environment env = box.env();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    std::optional<BridgeSession> bridge(std::in_place, env);
    int id = 0;
    const auto call = [&](const std::string& cmd, const json& args) {
        bridge->send(++id, cmd, args);
        auto line = bridge->next_line(std::chrono::seconds(60));
        if (!line || !line->contains("ok")) throw std::runtime_error(line ? line->dump() : "no reply");
        return (*line)["ok"];
    };
    const json config = {{"auto", "off"},           {"kind", "s3"},     {"endpoint", fake.endpoint()},
                         {"region", "auto"},        {"bucket", "bkt"},  {"prefix", ""},
                         {"accessKeyId", "AKIDFAKE"}, {"pathStyle", true}};
    call("workspace_add", {{"name", "Bucket"}, {"root", ws.string()}});
    call("sync_configure", {{"root", ws.string()}, {"config", config}, {"secret", fake.options().secret}});
    json preview = call("sync_preview", {{"root", ws.string()}});
    ASSERT_EQ(preview["outgoing"].size(), files + 1u);

    // The tenth file's PUT is held until the program is gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, killed = false;
    int puts = 0;
    fake.on_call([&](const S3Call& c) {
        std::unique_lock lock(mutex);
        if (c.method != "PUT" || ++puts != 10) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return killed; });
    });
    bridge->send(++id, "sync_apply", {{"root", ws.string()}, {"preview", preview}, {"request", {{"push", true}}}});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
    bridge.reset();  // SIGKILL
    {
        std::lock_guard lock(mutex);
        killed = true;
    }
    changed.notify_all();
    EXPECT_FALSE(fake.object(".kelvanore-manifest.json"));

    fake.on_call({});
    bridge.emplace(env);
    preview = call("sync_preview", {{"root", ws.string()}});
    ASSERT_EQ(preview["outgoing"].size(), files + 1u);
    const json applied = call("sync_apply", {{"root", ws.string()}, {"preview", preview}, {"request", {{"push", true}}}});
    EXPECT_EQ(applied["pushed"].size(), files + 1u);
    const json manifest = json::parse(fake.object(".kelvanore-manifest.json").value());
    EXPECT_EQ(manifest["files"].size(), files + 1u);
    for (int i = 0; i < files; ++i) {
        EXPECT_EQ(fake.object("col/r" + std::to_string(i) + ".yaml"), "v: " + std::to_string(i) + "\n") << i;
    }
    preview = call("sync_preview", {{"root", ws.string()}});
    EXPECT_EQ(preview["outgoing"].size() + preview["incoming"].size() + preview["conflicts"].size(), 0u) << preview;
}

}  // namespace
