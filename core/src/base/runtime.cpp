#include "base/runtime.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace kv::base {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;
    asio::thread_pool blocking;

    explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
};

namespace {
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) {
    // Workers may block briefly on a settings write or a folder scan, so keep a few even on
    // small machines.
    if (workers == 0) workers = std::clamp(processors(), 4u, 16u);
    if (blocking_threads == 0) blocking_threads = std::clamp(processors(), 2u, 16u);
    impl_ = std::make_unique<Impl>(blocking_threads);
    impl_->workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
    }
}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (std::thread& t : impl_->workers) t.join();
    impl_->blocking.stop();
    impl_->blocking.join();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(impl_->io, std::move(task), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
}

void Runtime::block_on(Task<void> task) {
    std::future<void> done = asio::co_spawn(impl_->io, std::move(task), asio::use_future);
    done.get();
}

Task<void> Runtime::run_blocking_job(std::function<void()> job) {
    // The job runs on the blocking pool; its completion is posted back to the awaiting task's
    // own executor, and an exception from the job is raised again there.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [this, &job](auto handler) {
            asio::post(impl_->blocking, [job = std::move(job), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                try {
                    job();
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
        },
        asio::use_awaitable);
}

Task<void> Runtime::sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kv::base
