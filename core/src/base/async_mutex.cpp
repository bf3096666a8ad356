#include "base/async_mutex.hpp"

#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::base {

namespace asio = boost::asio;

namespace {

// A suspended task waiting for the lock, with the executor it resumes on.
struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> resume;
};

void wake(Waiter waiter) {
    asio::post(waiter.executor, [resume = std::move(waiter.resume)]() mutable { std::move(resume)(); });
}

}  // namespace

struct AsyncMutex::Waiters {
    std::deque<Waiter> queue;
};

AsyncMutex::AsyncMutex() : waiters_(std::make_unique<Waiters>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            co_return Guard(this);
        }
    }
    // The lock was taken when we looked; queue up. The state is looked at again under the
    // mutex, because the holder may have released it in between. Ownership is handed to the
    // first waiter on release, so a late arrival can never overtake a queued task.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock lock(mutex_);
            if (!locked_) {
                locked_ = true;
                lock.unlock();
                wake(std::move(waiter));
                return;
            }
            waiters_->queue.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::release() {
    std::unique_lock lock(mutex_);
    if (waiters_->queue.empty()) {
        locked_ = false;
        return;
    }
    Waiter next = std::move(waiters_->queue.front());
    waiters_->queue.pop_front();
    lock.unlock();
    // The lock stays taken and passes to the next waiter; it resumes on its own executor.
    wake(std::move(next));
}

}  // namespace kv::base
