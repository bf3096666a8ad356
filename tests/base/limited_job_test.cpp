// Blocking jobs under a deadline and abandonable waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using kv::base::JobEnd;
using kv::base::JobLimits;
using kv::base::Task;

kv::base::Runtime& runtime() {
    static kv::base::Runtime rt(2, 2);
    return rt;
}

TEST(LimitedJob, EndsByResultDeadlineCrashOrAbandon) {
    struct Case {
        std::string_view name;
        bool holds;  // the job runs until the case lets it go, past any deadline
        bool throws;
        std::optional<std::chrono::milliseconds> deadline;
        bool abandon;  // raced against a short timer
        JobEnd end;
    };
    const Case cases[] = {
        {"done", false, false, 5s, false, JobEnd::done},
        {"done without deadline", false, false, std::nullopt, false, JobEnd::done},
        {"deadline", true, false, 50ms, false, JobEnd::timed_out},
        {"crash", false, true, 5s, false, JobEnd::crashed},
        {"abandoned", true, false, std::nullopt, true, JobEnd::cancelled},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stopped{false};
        std::optional<kv::base::LimitedJob<int>> got;
        std::promise<void> release;
        runtime().block_on([&]() -> Task<void> {
            // By value: a job given up runs on after this case has ended, until it is let go.
            auto job = [held = c.holds ? release.get_future().share() : std::shared_future<void>(),
                        throws = c.throws]() -> int {
                if (held.valid()) held.wait();
                if (throws) throw std::runtime_error("boom");
                return 7;
            };
            JobLimits limits;
            limits.deadline = c.deadline;
            limits.stop = [&stopped] { stopped = true; };
            auto run = runtime().run_blocking(kv::base::Work::script, std::move(job), std::move(limits));
            if (c.abandon) {
                auto nap = runtime().sleep_for(30ms);
                auto race = std::move(run) || std::move(nap);
                auto r = co_await std::move(race);
                EXPECT_EQ(r.index(), 1u) << c.name;
                got.emplace();
                got->end = JobEnd::cancelled;
            } else {
                got.emplace(co_await std::move(run));
            }
        }());
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->end, c.end) << c.name;
        if (c.end == JobEnd::done) {
            EXPECT_EQ(got->value, 7) << c.name;
        }
        if (c.end == JobEnd::crashed) {
            EXPECT_EQ(got->failure, "boom") << c.name;
        }
        const bool given_up = c.end == JobEnd::timed_out || c.end == JobEnd::cancelled;
        EXPECT_EQ(stopped.load(), given_up) << c.name;
        release.set_value();
    }
}

TEST(LimitedJob, TheDeadlineCountsFromTheStartNotFromTheQueue) {
    // One script thread, held by a job for longer than the next job's deadline: the queued job
    // still has its whole time once it runs.
    kv::base::Runtime one({2, 1, 1, 1});
    std::optional<kv::base::LimitedJob<int>> queued;
    one.block_on([&]() -> Task<void> {
        // The hold's time is the case itself: the queued job waits longer than its deadline.
        auto hold = [] {
            std::this_thread::sleep_for(400ms);
            return 1;
        };
        auto quick = [] { return 2; };
        JobLimits none;
        JobLimits short_limit;
        short_limit.deadline = 250ms;
        auto first = one.run_blocking(kv::base::Work::script, std::move(hold), std::move(none));
        auto second = one.run_blocking(kv::base::Work::script, std::move(quick), std::move(short_limit));
        auto both = std::move(first) && std::move(second);
        auto [held, after] = co_await std::move(both);
        EXPECT_EQ(held.end, JobEnd::done);
        queued.emplace(std::move(after));
    }());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->end, JobEnd::done);
    EXPECT_EQ(queued->value, 2);
}

TEST(LimitedJob, TheScriptPoolRunsAtLeastFourJobsAtOnce) {
    // Four jobs that each wait for all four to have started: they only all get there when four
    // run side by side.
    kv::base::Runtime defaults(kv::base::Runtime::Sizes{});
    std::mutex mutex;
    std::condition_variable all_in;
    int started = 0;
    std::vector<bool> met;
    defaults.block_on([&]() -> Task<void> {
        auto job = [&]() {
            std::unique_lock lock(mutex);
            ++started;
            all_in.notify_all();
            return all_in.wait_for(lock, kv::test::generous_wait, [&] { return started >= 4; });
        };
        auto a = defaults.run_blocking(kv::base::Work::script, job);
        auto b = defaults.run_blocking(kv::base::Work::script, job);
        auto c = defaults.run_blocking(kv::base::Work::script, job);
        auto d = defaults.run_blocking(kv::base::Work::script, job);
        auto all = std::move(a) && std::move(b) && std::move(c) && std::move(d);
        auto [x, y, z, w] = co_await std::move(all);
        met = {x, y, z, w};
    }());
    EXPECT_EQ(met, std::vector<bool>(4, true));
}

}  // namespace
