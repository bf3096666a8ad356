#include "base/runtime.hpp"

#include "base/one_shot.hpp"
#include "base/system.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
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

namespace {

thread_local bool this_is_an_io_thread = false;

// The processors the process may run on, not all of the machine's: under a CPU set of two, eight
// io and file threads would only wait on each other.
unsigned processors() { return usable_cpu_count(); }

Runtime::Sizes with_defaults(Runtime::Sizes sizes) {
    // The io threads never block, so a few suffice; file jobs are short but many at once on
    // a collection load; process work is rare and long; each script thread talks to one host
    // process, started on first use. Scripts may spin until their deadline, so there is a host
    // per processor, and never fewer than four, so that a few runaway scripts leave room for
    // the scripts of other sends.
    if (sizes.io == 0) sizes.io = std::clamp(processors(), 2u, 8u);
    if (sizes.file == 0) sizes.file = std::clamp(processors(), 2u, 16u);
    if (sizes.process == 0) sizes.process = 4;
    if (sizes.script == 0) sizes.script = std::clamp(processors(), 4u, 16u);
    return sizes;
}

}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> io_threads;
    asio::thread_pool file;
    asio::thread_pool process;
    asio::thread_pool script;

    explicit Impl(const Sizes& sizes) : file(sizes.file), process(sizes.process), script(sizes.script) {}

    asio::thread_pool& pool(Work kind) {
        switch (kind) {
            case Work::process: return process;
            case Work::script: return script;
            case Work::file: break;
        }
        return file;
    }
};

Runtime::Runtime(unsigned workers, unsigned file_threads) : Runtime(Sizes{workers, file_threads, 0, 0}) {}

Runtime::Runtime(Sizes sizes) {
    sizes = with_defaults(sizes);
    impl_ = std::make_unique<Impl>(sizes);
    impl_->io_threads.reserve(sizes.io);
    for (unsigned i = 0; i < sizes.io; ++i) {
        impl_->io_threads.emplace_back([io = &impl_->io] {
            this_is_an_io_thread = true;
            io->run();
        });
    }
}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (std::thread& t : impl_->io_threads) t.join();
    // A job still running finishes; its completion is posted to the stopped loop and destroyed
    // with it.
    for (Work kind : {Work::file, Work::process, Work::script}) {
        impl_->pool(kind).stop();
        impl_->pool(kind).join();
    }
}

Runtime::Executor Runtime::executor() const { return impl_->io.get_executor(); }

Runtime::Strand Runtime::make_strand() const { return asio::make_strand(executor()); }

Runtime::Executor Runtime::executor(Work kind) const { return impl_->pool(kind).get_executor(); }

bool Runtime::on_io_thread() noexcept { return this_is_an_io_thread; }

void report_task_failure(std::exception_ptr error) noexcept {
    std::string what(unknown_exception_text);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "kelvanore: a task ended with an exception: %s\n", what.c_str());
    std::fflush(stderr);
}

void Runtime::spawn(Task<void> task) { spawn(executor(), std::move(task)); }

void Runtime::spawn(const Executor& on, Task<void> task) {
    asio::co_spawn(on, std::move(task), [](std::exception_ptr error) {
        if (error) report_task_failure(error);
    });
}

void Runtime::block_on(Task<void> task) {
    if (on_io_thread()) throw std::logic_error("Runtime::block_on called on an io thread");
    std::future<void> done = asio::co_spawn(impl_->io, std::move(task), asio::use_future);
    done.get();
}

Task<void> Runtime::run_blocking_job(Work kind, std::move_only_function<void()> job) {
    // The job runs on its pool; its completion is posted back to the awaiting task's own
    // executor, and an exception from the job is raised again there.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [this, kind, &job](auto handler) {
            asio::post(impl_->pool(kind), [job = std::move(job), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                try {
                    job();
                } catch (...) {
                    error = std::current_exception();
                }
                // The job's captures go before the task resumes, on this thread.
                job = nullptr;
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
        },
        asio::use_awaitable);
}

Task<JobEnd> Runtime::run_limited_job(Work kind, std::move_only_function<void()> job, JobLimits limits,
                                      std::string& failure) {
    // The job, the deadline and an abandoned wait race for one one-shot value; the job owns what
    // it writes, so it may outlive this frame.
    auto shot = std::make_shared<OneShot>();
    auto failure_text = std::make_shared<std::string>();
    // The deadline's timer is armed by the job itself when it starts running, and disarmed by
    // this task when its wait is over; both go through one strand, so whichever comes second
    // sees what the first did.
    struct Watch {
        explicit Watch(const Executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
        asio::strand<Executor> strand;
        asio::steady_timer timer;
        bool over = false;
    };
    std::shared_ptr<Watch> watch;
    if (limits.deadline) watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
    asio::post(impl_->pool(kind), [job = std::move(job), shot, failure_text, watch, deadline = limits.deadline]() mutable {
        if (watch) {
            const auto at = std::chrono::steady_clock::now() + *deadline;
            asio::post(watch->strand, [watch, shot, at] {
                if (watch->over) return;
                watch->timer.expires_at(at);
                watch->timer.async_wait([shot](const boost::system::error_code& ec) {
                    if (!ec) shot->set(static_cast<int>(JobEnd::timed_out));
                });
            });
        }
        JobEnd end = JobEnd::done;
        try {
            auto run = std::move(job);
            run();
        } catch (const std::exception& e) {
            *failure_text = e.what();
            end = JobEnd::crashed;
        } catch (...) {
            *failure_text = unknown_exception_text;
            end = JobEnd::crashed;
        }
        shot->set(static_cast<int>(end));
    });
    std::optional<int> value = co_await shot->wait();
    if (watch) {
        asio::post(watch->strand, [watch] {
            watch->over = true;
            watch->timer.cancel();
        });
    }
    // An abandoned wait counts as cancelled even when the job finished meanwhile.
    const JobEnd end = value ? static_cast<JobEnd>(*value) : JobEnd::cancelled;
    if (end == JobEnd::crashed) failure = *failure_text;
    if ((end == JobEnd::timed_out || end == JobEnd::cancelled) && limits.stop) limits.stop();
    co_return end;
}

Task<void> Runtime::sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kv::base
