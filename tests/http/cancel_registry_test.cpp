// The one-shot cancel signal of sends: registered by send id, fired at most once.

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "http/client_cache.hpp"

namespace {

using kv::base::Task;

TEST(CancelRegistry, FireOnceDropOnReplaceAndTokens) {
    kv::base::Runtime runtime(2, 2);
    kv::base::Locked<kv::http::CancelRegistry> registry;
    EXPECT_FALSE(kv::http::cancel_send(registry, "never"));

    auto first = kv::http::register_send(registry, "a");
    auto second = kv::http::register_send(registry, "a");  // discards the first sender
    // The first receiver is complete already: its wait returns at once.
    runtime.block_on([&]() -> Task<void> { co_await first.receiver.wait(); }());
    // The first send's unregistering leaves the second's entry alone.
    kv::http::unregister_send(registry, "a", first.token);
    EXPECT_EQ(registry.lock()->sends.size(), 1u);

    EXPECT_TRUE(kv::http::cancel_send(registry, "a"));
    EXPECT_FALSE(kv::http::cancel_send(registry, "a"));
    runtime.block_on([&]() -> Task<void> { co_await second.receiver.wait(); }());
    kv::http::unregister_send(registry, "a", second.token);
    EXPECT_TRUE(registry.lock()->empty());

    // A receiver that is gone is not there to receive.
    auto third = kv::http::register_send(registry, "b");
    { kv::http::CancelReceiver gone = std::move(third.receiver); }
    EXPECT_FALSE(kv::http::cancel_send(registry, "b"));
}

}  // namespace
