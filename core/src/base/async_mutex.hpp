#pragma once
// An asynchronous mutual-exclusion lock for coroutines: waiting suspends only the waiting task,
// the lock may be held across suspension points, waiters are served first come first served,
// there is no poisoned state (a holder that fails releases the lock on unwinding), and a wait
// can be cancelled: a cancelled waiter leaves the queue and never gets the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/task.hpp"

namespace kv::base {

class AsyncMutex {
public:
    // Holds the lock until destroyed or unlock() is called; movable, not copyable.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Suspends until the lock is free and this task is first in line. The wait honours the
    // awaiting task's cancellation slot (as every Asio operation does: a cancellation signal bound
    // to the task, or the losing side of an awaitable `||`): a cancelled wait leaves the queue and
    // throws boost::system::system_error with boost::asio::error::operation_aborted. Cancellation
    // must be emitted on the awaiting task's executor, as with any Asio operation.
    Task<Guard> lock();
    // Takes the lock only when it is free and nobody waits; an empty guard otherwise.
    Guard try_lock();

private:
    struct Waiters;
    void release();
    // Takes the waiter with this number out of the queue and completes it as cancelled; nothing
    // when it has left the queue already (it got the lock or was cancelled before).
    void cancel_waiter(std::uint64_t number);

    std::mutex mutex_;
    bool locked_ = false;
    std::unique_ptr<Waiters> waiters_;
};

// A value guarded by an AsyncMutex; reach it only through the access object returned by lock().
template <class T>
class AsyncLocked {
public:
    class Access {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class AsyncLocked;
        Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncMutex::Guard guard_;
        T* value_;
    };

    AsyncLocked() = default;
    explicit AsyncLocked(T value) : value_(std::move(value)) {}

    Task<Access> lock() {
        AsyncMutex::Guard guard = co_await mutex_.lock();
        co_return Access(std::move(guard), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace kv::base
