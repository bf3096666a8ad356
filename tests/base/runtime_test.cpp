#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/async_mutex.hpp"
#include "base/runtime.hpp"

using namespace kv::base;

namespace {

Task<void> nothing() { co_return; }

}  // namespace

TEST(Runtime, EachKindOfBlockingWorkHasItsOwnThreadsAndNoneRunsOnTheIoThreads) {
    // One thread per pool: a job that waits blocks its whole kind, and only its kind.
    for (Work held : {Work::process, Work::script}) {
        SCOPED_TRACE(static_cast<int>(held));
        Runtime runtime(Runtime::Sizes{1, 1, 1, 1});
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<bool> held_job_on_io;
        runtime.spawn([](Runtime& rt, Work kind, std::shared_future<void> wait, std::promise<bool>& on_io) -> Task<void> {
            auto job = [wait, &on_io] {
                on_io.set_value(Runtime::on_io_thread());
                wait.wait();
            };
            co_await rt.run_blocking(kind, std::move(job));
        }(runtime, held, released, held_job_on_io));
        EXPECT_FALSE(held_job_on_io.get_future().get());

        // The file pool still serves, and a move-only job is accepted.
        bool task_on_io = false;
        bool job_on_io = true;
        int value = 0;
        runtime.block_on([](Runtime& rt, bool& task_io, bool& job_io, int& out) -> Task<void> {
            task_io = Runtime::on_io_thread();
            auto job = [owned = std::make_unique<int>(7), &job_io] {
                job_io = Runtime::on_io_thread();
                return *owned;
            };
            out = co_await rt.run_blocking(Work::file, std::move(job));
        }(runtime, task_on_io, job_on_io, value));
        EXPECT_TRUE(task_on_io);
        EXPECT_FALSE(job_on_io);
        EXPECT_EQ(value, 7);
        release.set_value();
    }
}

namespace {

// The threads of this process now.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

// A pool's threads start with its first job, all of them at once however many first jobs come
// together; the io threads start with the runtime, and a pool no job reaches starts none.
TEST(Runtime, APoolStartsItsThreadsWithItsFirstJob) {
    // ThreadSanitizer starts a thread of its own with the process's second thread: make that
    // happen before counting.
    std::thread([] {}).join();
    const std::size_t before = process_threads();
    Runtime runtime(Runtime::Sizes{2, 3, 4, 5});
    EXPECT_EQ(process_threads(), before + 2);

    // First jobs handed in together from both io threads.
    constexpr int first_jobs = 8;
    std::vector<std::promise<int>> done(first_jobs);
    for (int i = 0; i < first_jobs; ++i) {
        runtime.spawn([](Runtime& rt, int n, std::promise<int>& out) -> Task<void> {
            auto job = [n] { return n * 2; };
            out.set_value(co_await rt.run_blocking(Work::file, std::move(job)));
        }(runtime, i, done[i]));
    }
    for (int i = 0; i < first_jobs; ++i) EXPECT_EQ(done[i].get_future().get(), i * 2);
    EXPECT_EQ(process_threads(), before + 2 + 3);

    std::promise<void> ran;
    boost::asio::post(runtime.executor(Work::process), [&ran] { ran.set_value(); });
    ran.get_future().get();
    EXPECT_EQ(process_threads(), before + 2 + 3 + 4);
}

TEST(Runtime, BlockOnFromAnIoThreadIsRefused) {
    Runtime runtime(1, 1);
    bool refused = false;
    runtime.block_on([](Runtime& rt, bool& out) -> Task<void> {
        try {
            rt.block_on(nothing());
        } catch (const std::logic_error&) {
            out = true;
        }
        co_return;
    }(runtime, refused));
    EXPECT_TRUE(refused);
}

TEST(Runtime, ASpawnedTaskThatThrowsIsReportedAndTheRuntimeGoesOn) {
    Runtime runtime(1, 1);
    testing::internal::CaptureStderr();
    runtime.spawn([]() -> Task<void> {
        throw std::runtime_error("task failed on purpose");
        co_return;
    }());
    runtime.spawn(runtime.make_strand(), []() -> Task<void> {
        throw 42;
        co_return;
    }());
    // The single io thread serves in order; a few rounds let both completions run.
    for (int round = 0; round < 8; ++round) runtime.block_on(nothing());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvanore: a task ended with an exception: task failed on purpose\n"), std::string::npos) << err;
    EXPECT_NE(err.find("kelvanore: a task ended with an exception: unknown exception\n"), std::string::npos) << err;
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueWithoutTheLockAndTheNextOneGetsIt) {
    namespace asio = boost::asio;
    // One io thread: the cancellation is emitted on the waiter's own executor, and tasks run in
    // the order they were started.
    Runtime runtime(1, 1);
    AsyncMutex mutex;
    AsyncMutex::Guard held = mutex.try_lock();
    ASSERT_TRUE(held.owns_lock());

    std::string first = "pending";
    asio::cancellation_signal cancel;
    asio::co_spawn(runtime.executor(),
                   [](AsyncMutex& m, std::string& out) -> Task<void> {
                       try {
                           AsyncMutex::Guard g = co_await m.lock();
                           out = "locked";
                       } catch (const boost::system::system_error& e) {
                           out = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
                       }
                   }(mutex, first),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    bool second_locked = false;
    runtime.spawn([](AsyncMutex& m, bool& out) -> Task<void> {
        AsyncMutex::Guard g = co_await m.lock();
        out = true;
    }(mutex, second_locked));
    runtime.block_on(nothing());  // both wait now

    runtime.block_on([](asio::cancellation_signal& s) -> Task<void> {
        s.emit(asio::cancellation_type::terminal);
        co_return;
    }(cancel));
    runtime.block_on(nothing());
    EXPECT_EQ(first, "cancelled");
    EXPECT_FALSE(second_locked);

    // The release passes the lock to the second waiter, not to the cancelled one.
    held.unlock();
    runtime.block_on([](AsyncMutex& m) -> Task<void> { AsyncMutex::Guard g = co_await m.lock(); }(mutex));
    EXPECT_TRUE(second_locked);
    EXPECT_EQ(first, "cancelled");
    EXPECT_TRUE(mutex.try_lock().owns_lock());

}
