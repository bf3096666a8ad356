#include "base/runtime.hpp"

#include "base/one_shot.hpp"
#include "base/system.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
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

// A pool of threads that run one event loop of their own, started when the pool gets its first
// job (or hands out its executor): most runs use few of the pools, and a one-shot command that
// uses none starts none of their threads. `kelvanore invoke settings_get` (with one io thread)
// starts 2 threads instead of 13, uses 42 ms of CPU instead of 62 and replies in 60 ms instead of
// 76 (medians of 15, bench_startup, taskset -c 0,1 on a loaded machine).
class BlockingPool {
public:
    explicit BlockingPool(unsigned size) : size_(size), context_(static_cast<int>(size)) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The pool's executor, its threads started first.
    asio::io_context::executor_type executor() {
        start();
        return context_.get_executor();
    }

    // Ends the loop as soon as the jobs running now finish, and joins the threads; jobs still
    // queued are destroyed with the loop, unrun.
    void stop() {
        work_.reset();
        context_.stop();
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void start() {
        if (started_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(mutex_);
        if (started_.load(std::memory_order_relaxed) || stopped_) return;
        // The threads start with every signal blocked, as the thread that asks for the pool may
        // not have them: a signal sent to the process goes to a thread of its own choosing.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        threads_.reserve(size_);
        for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { context_.run(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        started_.store(true, std::memory_order_release);
    }

    const unsigned size_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
    std::atomic<bool> started_{false};
    std::mutex mutex_;  // guards threads_ and stopped_ while starting and stopping
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> io_threads;
    BlockingPool file;
    BlockingPool process;
    BlockingPool script;

    explicit Impl(const Sizes& sizes) : file(sizes.file), process(sizes.process), script(sizes.script) {}

    BlockingPool& pool(Work kind) {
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
    for (Work kind : {Work::file, Work::process, Work::script}) impl_->pool(kind).stop();
}

Runtime::Executor Runtime::executor() const { return impl_->io.get_executor(); }

Runtime::Strand Runtime::make_strand() const { return asio::make_strand(executor()); }

Runtime::Executor Runtime::executor(Work kind) const { return impl_->pool(kind).executor(); }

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
            asio::post(impl_->pool(kind).executor(), [job = std::move(job), handler = std::move(handler)]() mutable {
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

namespace {

// The deadline of a limited job, kept on a strand of the awaiting task's executor. The job only
// notes when it starts, without a hand-off: the awaiting task arms the timer before it posts the
// job, for one deadline from then, and when the timer fires for a job that has started it waits on to
// that job's start plus the deadline (a job still queued: one deadline more). A job that ends in
// time (nearly all) costs one timer, armed and cancelled by the awaiting task, and no wake-up of
// an io thread when it starts.
struct JobWatch {
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::rep not_started = std::numeric_limits<Clock::rep>::min();

    JobWatch(const Runtime::Executor& executor, Clock::duration deadline)
        : strand(asio::make_strand(executor)), timer(strand), deadline(deadline) {}

    asio::strand<Runtime::Executor> strand;
    asio::steady_timer timer;
    const Clock::duration deadline;
    bool over = false;  // on the strand: the wait is over, the timer is not armed again
    std::atomic<Clock::rep> started{not_started};  // the job's start, set on its pool thread

    void job_started() { started.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }

    // The timer's wait until `at`; its handler runs on the strand. The handler holds the watch
    // weakly, so that the timer's pending wait never keeps its own timer alive.
    static void arm(const std::shared_ptr<JobWatch>& watch, const std::shared_ptr<OneShot>& shot, Clock::time_point at) {
        watch->timer.expires_at(at);
        watch->timer.async_wait([weak = std::weak_ptr<JobWatch>(watch), shot](const boost::system::error_code& ec) {
            if (ec) return;
            const std::shared_ptr<JobWatch> watch = weak.lock();
            if (!watch || watch->over) return;
            const Clock::rep started = watch->started.load(std::memory_order_acquire);
            const Clock::time_point now = Clock::now();
            if (started == not_started) {
                arm(watch, shot, now + watch->deadline);
                return;
            }
            const Clock::time_point due = Clock::time_point(Clock::duration(started)) + watch->deadline;
            if (due > now) {
                arm(watch, shot, due);
                return;
            }
            shot->set(static_cast<int>(JobEnd::timed_out));
        });
    }
};

}  // namespace

Task<JobEnd> Runtime::run_limited_job(Work kind, std::move_only_function<void()> job, JobLimits limits,
                                      std::string& failure) {
    // The job, the deadline and an abandoned wait race for one one-shot value; the job owns what
    // it writes, so it may outlive this frame.
    auto shot = std::make_shared<OneShot>();
    auto failure_text = std::make_shared<std::string>();
    std::shared_ptr<JobWatch> watch;
    if (limits.deadline) {
        watch = std::make_shared<JobWatch>(co_await asio::this_coro::executor, *limits.deadline);
        // Armed before the job can start: nothing else uses the timer until then, and its handler
        // and the disarming below go through the strand. (Armed after the post instead, the io
        // thread was still busy with it when a short job ended, and the send without a script
        // took longer: p50 0.70-0.78 ms against 0.59, bench_request_send script.)
        JobWatch::arm(watch, shot, JobWatch::Clock::now() + *limits.deadline);
    }
    asio::post(impl_->pool(kind).executor(), [job = std::move(job), shot, failure_text, watch]() mutable {
        if (watch) watch->job_started();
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
