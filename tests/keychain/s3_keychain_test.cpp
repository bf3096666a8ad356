// S3 sync on the desktop's credential store: the secret saved by sync_configure signs the review,
// and a secret typed into the remote test is used for that test alone.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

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
    // The entry's name ends in the bucket and the access key id of the config above, so a change
    // to either there has to be made here too.
    const std::string ref = "kelvanore/sync/bkt/AKIDFAKE";
    const std::string secret = fake.options().secret;
    // The secret travels beside the config and is not a field of it.
    auto configured = app.call("sync_configure", {{"root", ws.string()}, {"config", config}, {"secret", secret}});
    ASSERT_TRUE(configured.ok) << configured.value.dump();
    // The inner optional is compared whole, so a missing entry shows up as a mismatch.
    EXPECT_EQ(*KeychainSecretStore().get(ref), std::optional<std::string>(secret));

    // Neither this call nor sync_apply passes a secret, so signing depends on the stored one.
    auto preview = app.call("sync_preview", {{"root", ws.string()}});
    ASSERT_TRUE(preview.ok) << preview.value.dump();
    EXPECT_EQ(preview.value["outgoing"].size(), 1u);
    auto applied = app.call("sync_apply", {{"root", ws.string()}, {"preview", preview.value}, {"request", {{"push", true}}}});
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    // With an empty prefix the object's key is the file's path below the workspace root.
    EXPECT_EQ(fake.object("col/collection.yaml"), "c\n");

    auto wrong = app.call("sync_test", {{"root", ""}, {"config", config}, {"secret", "typed-wrong"}});
    EXPECT_EQ(wrong.value["code"], "sync_auth");
    // The same config without a secret must succeed right after the wrong one was refused, which
    // shows that "typed-wrong" did not replace the stored secret. Success here is a null value.
    EXPECT_EQ(app.call("sync_test", {{"root", ""}, {"config", config}}).value, nullptr);
    EXPECT_EQ(*KeychainSecretStore().get(ref), std::optional<std::string>(secret));
}

}  // namespace
