#include "base/async_mutex.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::base {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A suspended task waiting for the lock, with the executor it resumes on. The number tells
// waiters apart for cancellation.
struct Waiter {
    std::uint64_t number = 0;
    asio::any_io_executor executor;
    asio::any_completion_handler<void(error_code)> resume;
};

// Resumes the waiter on its own executor; the awaiting task clears its cancellation slot as it
// resumes. A cancellation emitted before that finds the waiter gone from the queue and does
// nothing.
void wake(Waiter waiter, error_code outcome) {
    asio::post(waiter.executor,
               [resume = std::move(waiter.resume), outcome]() mutable { std::move(resume)(outcome); });
}

// The cancellation handler installed in a waiting task's slot.
struct CancelWait {
    AsyncMutex* mutex;
    std::uint64_t number;
    void (*cancel)(AsyncMutex*, std::uint64_t);
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none) {
            cancel(mutex, number);
        }
    }
};

}  // namespace

struct AsyncMutex::Waiters {
    std::deque<Waiter> queue;
    std::uint64_t next_number = 0;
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
    // first waiter on release, so a late arrival can never overtake a queued task. A failed
    // wait (cancelled) throws here and holds nothing.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [this](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Waiter waiter{0, asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock lock(mutex_);
            if (!locked_) {
                locked_ = true;
                lock.unlock();
                wake(std::move(waiter), {});
                return;
            }
            waiter.number = ++waiters_->next_number;
            // The cancellation handler is in place before the waiter can be woken, so that the
            // wake's clearing of the slot always comes after it.
            if (slot.is_connected()) {
                slot.template emplace<CancelWait>(
                    this, waiter.number, [](AsyncMutex* m, std::uint64_t n) { m->cancel_waiter(n); });
            }
            waiters_->queue.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::cancel_waiter(std::uint64_t number) {
    std::unique_lock lock(mutex_);
    auto& queue = waiters_->queue;
    auto it = std::find_if(queue.begin(), queue.end(), [number](const Waiter& w) { return w.number == number; });
    if (it == queue.end()) return;
    Waiter cancelled = std::move(*it);
    queue.erase(it);
    lock.unlock();
    wake(std::move(cancelled), asio::error::operation_aborted);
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
    wake(std::move(next), {});
}

}  // namespace kv::base
