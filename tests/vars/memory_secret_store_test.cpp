/*
 * Checks the two secret stores that need no credential service: one keeps entries in memory, the
 * other keeps nothing. The tests read through one helper that takes the common SecretStore
 * interface, so a failed lookup and a missing key stay apart. Keys must match byte for byte, and
 * the memory store must bear use from several threads at once.
 */
#include "vars/memory_secret_store.hpp"
#include "vars/no_secret_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using kv::vars::MemorySecretStore;
using kv::vars::NoSecretStore;
using kv::vars::SecretStore;

namespace {

std::optional<std::string> memory_secret_store_get(const SecretStore& store, std::string_view key) {
    auto value = store.get(key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
}

}  // namespace

TEST(MemorySecretStore, KeysAreExactAndSetReplaces) {
    // "dup" is given twice, and the later pair has to win.
    MemorySecretStore store({{"ref", "s3"}, {"dup", "first"}, {"dup", "second"}});
    EXPECT_EQ(memory_secret_store_get(store, "ref"), "s3");
    EXPECT_EQ(memory_secret_store_get(store, "dup"), "second");
    for (const char* other : {"REF", " ref", "ref ", "", "other"}) EXPECT_EQ(memory_secret_store_get(store, other), std::nullopt) << other;

    ASSERT_TRUE(store.set("ref", std::string("a\0b", 3)));
    EXPECT_EQ(memory_secret_store_get(store, "ref"), std::string("a\0b", 3));
    // A key cut at its NUL would land under "k", which the next line rules out.
    ASSERT_TRUE(store.set(std::string("k\0x", 3), "nul key"));
    EXPECT_EQ(memory_secret_store_get(store, "k"), std::nullopt);
    EXPECT_EQ(memory_secret_store_get(store, std::string("k\0x", 3)), "nul key");
    ASSERT_TRUE(store.set("empty", ""));
    EXPECT_EQ(memory_secret_store_get(store, "empty"), std::optional<std::string>(""));
}

TEST(MemorySecretStore, ConcurrentSetsAndGetsAllLand) {
    MemorySecretStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                // A failed ASSERT here ends only this thread's lambda, not the test.
                ASSERT_TRUE(store.set(key, key));
                ASSERT_TRUE(store.get(key));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(memory_secret_store_get(store, std::to_string(t) + "-499"), std::to_string(t) + "-499");
}

TEST(NoSecretStore, FindsNothingAndStoresNothing) {
    NoSecretStore store;
    // set reports success although the value is dropped.
    ASSERT_TRUE(store.set("k", "v"));
    EXPECT_EQ(memory_secret_store_get(store, "k"), std::nullopt);
}
