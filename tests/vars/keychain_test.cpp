// The credential store on a real Secret Service. ctest starts this program inside a private D-Bus
// session with an unlocked gnome-keyring (keyring_session.sh); the NoSecretService tests run
// with the session bus pointing at a socket that does not exist (tests.cmake). Entries are
// checked with secret-tool, the Secret Service's own command-line client.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/in_process.hpp"
#include "vars/keychain_secret_store.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kv::base::AppError;
using kv::test::InProcess;
using kv::vars::KeychainSecretStore;

namespace {

// secret-tool's answer for service kelvanore and the account; nothing when it finds no entry.
// The accounts used here are plain words, safe inside single quotes.
std::optional<std::string> tool_lookup(const std::string& account) {
    const std::string command = "secret-tool lookup service kelvanore account '" + account + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[256];
    // Appends by length and not as a C string, so NUL bytes and newlines in a secret survive. A
    // short read is fine, as the loop runs until fread gives 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // The exit status tells a missing entry from one holding an empty secret; the output would be
    // empty in both cases.
    if (status != 0) return std::nullopt;
    return out;
}

// The secret goes in through standard input. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void tool_store(const std::string& account, const std::string& secret) {
    const std::string command = "secret-tool store --label=other-tool service kelvanore account '" + account + "'";
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(secret.data(), 1, secret.size(), pipe);
    // pclose closes the pipe, which ends the secret for the tool, and waits for it to exit. Only
    // then is the entry sure to be there for the test to read.
    ASSERT_EQ(::pclose(pipe), 0);
}

// Whether any regular file below `folder` holds `text`.
bool some_file_holds(const fs::path& folder, const std::string& text) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // The file is read whole, so a match cannot be split between two buffers, and in binary so
        // that no byte is changed.
        const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (contents.find(text) != std::string::npos) return true;
    }
    return false;
}

bool mentions(const AppError& e, const std::string& text) {
    return e.message.find(text) != std::string::npos || (e.detail && e.detail->find(text) != std::string::npos);
}

}  // namespace

TEST(KeychainStore, SetGetReplaceAndMissingEntries) {
    KeychainSecretStore store;
    // A missing entry is not an error: the call succeeds and holds an empty optional.
    auto missing = store.get("never-stored");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);

    // The literal is split before the "e" because a hex escape takes every hex digit that follows:
    // "\x9fe" would be a single escape, too large for a char.
    ASSERT_TRUE(store.set("k1", "s3cr3t-Gr\xc3\xbc\xc3\x9f" "e"));
    EXPECT_EQ(tool_lookup("k1"), "s3cr3t-Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(*store.get("k1"), "s3cr3t-Gr\xc3\xbc\xc3\x9f" "e");
    ASSERT_TRUE(store.set("k1", "second"));
    EXPECT_EQ(tool_lookup("k1"), "second");
    EXPECT_EQ(*store.get("k1"), "second");

    // Keys reach the store exactly as passed: case and surrounding spaces make other entries.
    EXPECT_FALSE(*store.get("K1"));
    // The dereference looks at the inner optional: the lookup worked and found nothing.
    EXPECT_FALSE(*store.get(" k1"));
    ASSERT_TRUE(store.set(" spaced ", "v"));
    EXPECT_EQ(tool_lookup(" spaced "), "v");
    EXPECT_FALSE(tool_lookup("spaced"));
}

TEST(KeychainStore, ValuesKeepTheirFullLength) {
    KeychainSecretStore store;
    // The explicit length 4 keeps the NULs, where the plain constructor would stop after "a". The
    // values share one key, so each also has to replace a value of another length. The last one is
    // 5001 bytes, ending in a newline that must not be trimmed.
    for (const std::string& value : {std::string("a\0b\0", 4), std::string(), std::string(5000, 'x') + "\n"}) {
        ASSERT_TRUE(store.set("full", value));
        auto back = store.get("full");
        // Both layers are checked, because the empty value must come back as a present entry and
        // not as a missing one.
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, value) << value.size();
    }
}

TEST(KeychainStore, ReadsAnEntryStoredByAnotherTool) {
    // The entry carries another label, so the store has to find it by service and account alone.
    tool_store("from-tool", "tool-secret");
    EXPECT_EQ(*KeychainSecretStore().get("from-tool"), "tool-secret");
}

TEST(KeychainStore, KeysTheStoreCannotHoldAreRefusedNotCutShort) {
    KeychainSecretStore store;
    // This entry is the bait: a key "a\0b" cut at its NUL would become "a" and would read or
    // overwrite this secret.
    ASSERT_TRUE(store.set("a", "secret-of-a"));
    struct Case { std::string key; const char* why; };
    const Case cases[] = {
        {std::string("a\0b", 3), "the key contains a NUL byte"},
        {std::string("a\0", 2), "the key contains a NUL byte"},
        {"a\xff", "the key is not valid UTF-8"},
    };
    // Reading and writing must both refuse, and the message repeats the key in full, with its NUL
    // or bad byte.
    for (const auto& c : cases) {
        auto read = store.get(c.key);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), (AppError{"keychain_error", "cannot read keychain key '" + c.key + "'", c.why}));
        auto write = store.set(c.key, "other");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error(), (AppError{"keychain_error", "cannot write keychain key '" + c.key + "'", c.why}));
    }
    // The refused writes carried "other"; had one of them been cut short, it would show here.
    EXPECT_EQ(tool_lookup("a"), "secret-of-a");
}

TEST(KeychainStore, SecretSetStoresUnderTheTrimmedKeyAndKeepsTheSecretOutOfRepliesAndFiles) {
    InProcess app;
    const std::string secret = "tok-9f8e7d6c5b4a";
    // The key ends in \xc2\xa0, the no-break space in UTF-8, so trimming has to know more than the
    // ASCII blanks.
    auto reply = app.call("secret_set", {{"key", "  api\xc2\xa0"}, {"value", secret}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, json(nullptr));
    EXPECT_EQ(tool_lookup("api"), secret);
    EXPECT_FALSE(tool_lookup("  api"));

    reply = app.call("secret_set", {{"key", "api"}, {"value", "replaced"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(tool_lookup("api"), "replaced");

    // An empty value is stored as it is.
    ASSERT_TRUE(app.call("secret_set", {{"key", "empty"}, {"value", ""}}).ok);
    EXPECT_EQ(*KeychainSecretStore().get("empty"), std::optional<std::string>(""));

    // The last key is an ideographic space (\xe3\x80\x80) and a tab, which also trims down to
    // nothing. The refusal must not repeat the secret that came with it.
    for (const char* blank : {"", "   ", "\xe3\x80\x80\t"}) {
        reply = app.call("secret_set", {{"key", blank}, {"value", "never-stored-secret"}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, kv::test::app_error("invalid_secret", "secret key is required")) << blank;
        EXPECT_EQ(reply.value.dump().find("never-stored-secret"), std::string::npos);
    }
    EXPECT_FALSE(tool_lookup(""));
    EXPECT_FALSE(tool_lookup("   "));

    // Neither the program's folders nor the keyring's (encrypted) files hold the text.
    EXPECT_FALSE(some_file_holds(app.root(), secret));
    EXPECT_FALSE(some_file_holds(std::getenv("HOME"), secret));
}

TEST(KeychainStore, BucketSecretsGoUnderTheirSecretRefAndStayOutOfRepliesAndFiles) {
    InProcess app;
    const fs::path ws = app.root() / "ws";
    fs::create_directories(ws);
    ASSERT_TRUE(app.call("workspace_add", {{"name", "Bucket"}, {"root", ws.string()}}).ok);
    fs::create_directories(app.collections());
    // secretRef is left empty: the program picks the reference itself, and the test reads it back
    // from the reply.
    const auto bucket = [](const std::string& name) {
        return json{{"auto", "off"}, {"kind", "s3"}, {"endpoint", "http://127.0.0.1:9"}, {"region", "auto"},
                    {"bucket", name}, {"prefix", ""}, {"accessKeyId", "AK"}, {"secretRef", ""}};
    };
    struct Case { std::string command; json args; std::string ref; std::string secret; };
    // The reference is built from the bucket name and the access key id: "configured" and "AK"
    // give kelvanore/sync/configured/AK. The bucket names differ, so the second case cannot pass
    // on the entry of the first.
    const Case cases[] = {
        {"sync_configure", {{"root", ws.string()}, {"config", bucket("configured")}, {"secret", "conf-7a6b5c4d"}},
         "kelvanore/sync/configured/AK", "conf-7a6b5c4d"},
        {"workspace_from_remote", {{"name", "Cloned"}, {"config", bucket("cloned")}, {"secret", "from-3e2d1c0b"}},
         "kelvanore/sync/cloned/AK", "from-3e2d1c0b"},
    };
    for (const Case& c : cases) {
        auto reply = app.call(c.command, c.args);
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        // The workspace concerned is the last one in both cases: first the one added above, then
        // the one made from the remote.
        EXPECT_EQ(reply.value.at("workspaces").back().at("sync").at("secretRef"), c.ref);
        EXPECT_EQ(tool_lookup(c.ref), c.secret);
        EXPECT_EQ(reply.value.dump().find(c.secret), std::string::npos);
        EXPECT_FALSE(some_file_holds(app.root(), c.secret));
        EXPECT_FALSE(some_file_holds(std::getenv("HOME"), c.secret));
    }
}

TEST(NoSecretService, EveryOperationIsAKeychainError) {
    KeychainSecretStore store;
    const std::string secret = "unreachable-secret";
    // The detail depends on the system, so it only has to be there. It must not mention the
    // secret.
    const auto check = [&](const AppError& e) {
        EXPECT_EQ(e.code, "keychain_error");
        EXPECT_EQ(e.message, "cannot build keychain entry");
        EXPECT_TRUE(e.detail && !e.detail->empty());
        EXPECT_FALSE(mentions(e, secret));
    };
    // The key with a NUL gets the same error as the plain one: without a service, the failure to
    // build the entry comes before the check of the key.
    for (const std::string& key : {std::string("k"), std::string("a\0b", 3)}) {
        auto read = store.get(key);
        ASSERT_FALSE(read);
        check(read.error());
        auto write = store.set(key, secret);
        ASSERT_FALSE(write);
        check(write.error());
    }

    InProcess app;
    auto reply = app.call("secret_set", {{"key", "k"}, {"value", secret}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.at("code"), "keychain_error");
    EXPECT_EQ(reply.value.at("message"), "cannot build keychain entry");
    EXPECT_EQ(reply.value.dump().find(secret), std::string::npos);
}
