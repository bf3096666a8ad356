#pragma once
// The asynchronous runtime: one event loop run by a small pool of io threads, on which every
// task runs, and one pool of threads per kind of blocking work. The io threads only do
// non-blocking work (network I/O, timers, hand-offs); a file operation, a child process wait
// or a script run goes to its own pool through run_blocking, so that a slow git push cannot
// hold up the file jobs and none of them holds up the event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "base/task.hpp"

namespace kv::base {

// The kinds of blocking work, one thread pool each.
enum class Work {
    // Short file jobs: reading and writing collection files, settings saves with their fsync,
    // folder scans, watcher bookkeeping.
    file,
    // Long-running work around child processes (git fetch and push), which may take minutes.
    process,
    // The script hosts: each thread talks to one helper process that holds one script context.
    script,
};

// How a blocking job run under limits ended, from the awaiting task's view.
enum class JobEnd {
    done,
    // The deadline passed first; the job runs on and its result is thrown away.
    timed_out,
    // The wait was abandoned (a cancelled await); the job runs on and its result is thrown away.
    cancelled,
    // The job threw; `failure` holds its text.
    crashed,
};

struct JobLimits {
    // Measured from the moment the job starts running on its pool thread, so that time spent
    // queued behind other jobs does not count. A job that has finished counts as finished even
    // when the deadline has passed as well.
    std::optional<std::chrono::steady_clock::duration> deadline;
    // Called on the awaiting task's thread when the job is given up (deadline or abandoned
    // wait), so that it can be told to stop.
    std::move_only_function<void()> stop;
};

template <class R>
struct LimitedJob {
    JobEnd end = JobEnd::done;
    std::optional<R> value;  // when end is done
    std::string failure;     // when end is crashed
};

class Runtime {
public:
    using Executor = boost::asio::any_io_executor;
    using Strand = boost::asio::strand<Executor>;

    struct Sizes {
        // Zero picks a size from the number of processors the process may run on, for each of them.
        unsigned io = 0;
        unsigned file = 0;
        unsigned process = 0;
        unsigned script = 0;
    };

    // io threads and file threads as given (zero: from the number of processors); the other
    // pools get their default sizes.
    explicit Runtime(unsigned workers = 0, unsigned file_threads = 0);
    explicit Runtime(Sizes sizes);
    // Stops the event loop and the blocking pools and joins their threads; tasks still suspended
    // are destroyed without being resumed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The event loop's executor, for objects that do their own asynchronous I/O on it (the
    // libcurl multi driver, the mock server's acceptor, the folder watcher).
    Executor executor() const;
    // A new strand on the event loop: handlers posted to it never run concurrently.
    Strand make_strand() const;
    // The executor of one blocking pool.
    Executor executor(Work kind) const;

    // Starts a task on the event loop and keeps no handle to it. An exception that escapes the
    // task is caught at its top and written to standard error; it never ends the program.
    void spawn(Task<void> task);
    // The same on the given executor (a strand, say).
    void spawn(const Executor& on, Task<void> task);

    // Runs a task on the event loop and blocks the calling thread until it ends; an exception of
    // the task is raised again here. Called on an io thread it would wait for itself: it throws
    // std::logic_error instead.
    void block_on(Task<void> task);

    // Runs job on the pool of its kind; the calling task resumes on its own executor afterwards,
    // with the job's result, or with the job's exception raised again.
    // GCC 12 destroys a temporary inside a co_await expression twice, so name the job first:
    //     auto job = [path] { return load(path); };
    //     auto result = co_await runtime.run_blocking(Work::file, std::move(job));
    template <class F>
    Task<std::invoke_result_t<F&>> run_blocking(Work kind, F job) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            std::move_only_function<void()> run(std::move(job));
            co_await run_blocking_job(kind, std::move(run));
        } else {
            std::optional<R> out;
            std::move_only_function<void()> run([job = std::move(job), &out]() mutable { out.emplace(job()); });
            co_await run_blocking_job(kind, std::move(run));
            co_return std::move(*out);
        }
    }
    // A short file job.
    template <class F>
    Task<std::invoke_result_t<F&>> run_blocking(F job) {
        return run_blocking(Work::file, std::move(job));
    }

    // Runs job on the pool of its kind under limits: unlike the plain form, the wait ends at the
    // deadline or when it is abandoned, without waiting for the job, which owns its result.
    //     auto job = [input] { return run_phase(input); };
    //     auto run = co_await runtime.run_blocking(Work::script, std::move(job), std::move(limits));
    //     if (run.end == JobEnd::timed_out) ...
    template <class F>
    Task<LimitedJob<std::invoke_result_t<F&>>> run_blocking(Work kind, F job, JobLimits limits) {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "a limited job returns its result");
        auto out = std::make_shared<std::optional<R>>();
        std::move_only_function<void()> run([job = std::move(job), out]() mutable { out->emplace(job()); });
        LimitedJob<R> result;
        result.end = co_await run_limited_job(kind, std::move(run), std::move(limits), result.failure);
        if (result.end == JobEnd::done) result.value = std::move(*out);
        co_return result;
    }

    // Runs job on the pool of its kind; an exception thrown by it is raised again in the caller.
    Task<void> run_blocking_job(Work kind, std::move_only_function<void()> job);
    // The limited form; `failure` receives the text of an exception when the end is crashed.
    Task<JobEnd> run_limited_job(Work kind, std::move_only_function<void()> job, JobLimits limits,
                                 std::string& failure);

    // Suspends the calling task for the given time.
    Task<void> sleep_for(std::chrono::milliseconds duration);

    // Whether the calling thread is an io thread of some runtime. Blocking file and lock
    // operations must not happen there; the tests check that they do not.
    static bool on_io_thread() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes a task's escaped exception to standard error, in one line.
void report_task_failure(std::exception_ptr error) noexcept;

// What a thrown value that is no std::exception is called in failure texts.
inline constexpr std::string_view unknown_exception_text = "unknown exception";

}  // namespace kv::base
