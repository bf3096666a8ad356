#pragma once
// The asynchronous runtime: one event loop run by a small pool of worker threads, on which
// every task runs, and a separate pool for blocking work (scripts, file-heavy jobs).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/task.hpp"

namespace kv::base {

class Runtime {
public:
    // Zero picks a size from the number of processors.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
    // Stops the event loop and the blocking pool and joins their threads; tasks still suspended
    // are destroyed without being resumed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a task on the worker pool and keeps no handle to it. The task must not let an
    // exception escape; one that does ends the program.
    void spawn(Task<void> task);

    // Runs a task on the worker pool and blocks the calling thread until it ends. Never call it
    // from a worker thread.
    void block_on(Task<void> task);

    // Runs job on the blocking pool; the calling task resumes on a worker thread afterwards.
    template <class F>
    Task<std::invoke_result_t<F&>> run_blocking(F job) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            co_await run_blocking_job([&job] { job(); });
        } else {
            std::optional<R> out;
            co_await run_blocking_job([&job, &out] { out.emplace(job()); });
            co_return std::move(*out);
        }
    }

    // Suspends the calling task for the given time.
    Task<void> sleep_for(std::chrono::milliseconds duration);

private:
    // Runs job on the blocking pool; an exception thrown by it is raised again in the caller.
    Task<void> run_blocking_job(std::function<void()> job);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::base
