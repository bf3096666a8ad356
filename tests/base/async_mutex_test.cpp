#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/runtime.hpp"

using namespace kv::base;

namespace {

// Records the order in which tasks took the lock.
struct Order {
    std::mutex mutex;
    std::vector<int> seen;
    void add(int n) {
        std::lock_guard lock(mutex);
        seen.push_back(n);
    }
};

}  // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndHoldAcrossSuspension) {
    // One worker thread runs started tasks in the order they were started, so each waiter
    // reaches the queue before the next one starts.
    Runtime runtime(1, 1);
    AsyncMutex mutex;
    Order order;
    AsyncMutex::Guard first = mutex.try_lock();
    ASSERT_TRUE(first.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());

    for (int n = 0; n < 5; ++n) {
        runtime.spawn([](AsyncMutex& m, Order& o, Runtime& rt, int n) -> Task<void> {
            AsyncMutex::Guard g = co_await m.lock();
            // Holding the lock across a suspension point keeps the others waiting (the timer is
            // that suspension, not a wait for anything).
            co_await rt.sleep_for(std::chrono::milliseconds(1));
            o.add(n);
        }(mutex, order, runtime, n));
    }
    runtime.block_on([]() -> Task<void> { co_return; }());  // all five are queued now
    first.unlock();
    // A last task queues behind the five and so sees all of them done.
    runtime.block_on([](AsyncMutex& m) -> Task<void> { AsyncMutex::Guard g = co_await m.lock(); }(mutex));
    std::lock_guard lock(order.mutex);
    EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AFailingHolderLeavesTheLockUsable) {
    Runtime runtime(2, 1);
    AsyncLocked<int> value(1);
    EXPECT_THROW(runtime.block_on([](AsyncLocked<int>& v) -> Task<void> {
                     auto access = co_await v.lock();
                     *access = 2;
                     throw std::runtime_error("holder failed");
                 }(value)),
                 std::runtime_error);
    int seen = 0;
    runtime.block_on([](AsyncLocked<int>& v, int& out) -> Task<void> { out = *co_await v.lock(); }(value, seen));
    EXPECT_EQ(seen, 2);
}

TEST(Runtime, BlockingJobsReturnValuesAndRaiseTheirExceptions) {
    Runtime runtime(2, 1);
    int result = 0;
    runtime.block_on([](Runtime& rt, int& out) -> Task<void> { out = co_await rt.run_blocking([] { return 41 + 1; }); }(
        runtime, result));
    EXPECT_EQ(result, 42);
    EXPECT_THROW(runtime.block_on([](Runtime& rt) -> Task<void> {
                     co_await rt.run_blocking([] { throw std::runtime_error("job failed"); });
                 }(runtime)),
                 std::runtime_error);
}
