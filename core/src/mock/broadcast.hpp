#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed, as long
// as it keeps up; the channel holds the newest `capacity` values, and a receiver that fell
// further behind learns so once and goes on with the oldest value still held. The channel
// closes when its sender goes. A receiver waits without holding a thread; it must be awaited on
// a strand (or a one-thread executor), so that the sender's wake-up, posted there, always finds
// its wait started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"

namespace kv::mock {

template <class T>
class Broadcast {
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
        boost::asio::steady_timer timer;
    };
    struct Shared {
        explicit Shared(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> held;          // held.front() has sequence number first_seq
        std::uint64_t first_seq = 0;
        bool closed = false;
        std::vector<std::weak_ptr<Waiter>> waiters;

        std::uint64_t end_seq() const { return first_seq + held.size(); }
        // Under the lock: takes the waiters out, to be woken after the lock is released.
        std::vector<std::shared_ptr<Waiter>> take_waiters() {
            std::vector<std::shared_ptr<Waiter>> out;
            for (auto& weak : waiters) {
                if (auto w = weak.lock()) out.push_back(std::move(w));
            }
            waiters.clear();
            return out;
        }
    };

    static void wake(const std::vector<std::shared_ptr<Waiter>>& waiters) {
        for (const auto& w : waiters) {
            boost::asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
        }
    }

public:
    struct Lagged {
        std::uint64_t missed = 0;
    };
    struct Closed {};
    using Received = std::variant<T, Lagged, Closed>;

    class Receiver {
    public:
        Receiver() = default;
        // A second receiver at the same place in the channel.
        Receiver resubscribe() const {
            Receiver r;
            r.shared_ = shared_;
            if (shared_) {
                std::lock_guard lock(shared_->mutex);
                r.next_ = shared_->end_seq();
            }
            return r;
        }
        explicit operator bool() const { return shared_ != nullptr; }

        // The next value, the news that values were missed, or the end of the channel.
        base::Task<Received> recv() {
            if (!shared_) co_return Received(Closed{});
            auto executor = co_await boost::asio::this_coro::executor;
            for (;;) {
                std::shared_ptr<Waiter> waiter;
                {
                    std::lock_guard lock(shared_->mutex);
                    if (next_ < shared_->first_seq) {
                        const std::uint64_t missed = shared_->first_seq - next_;
                        next_ = shared_->first_seq;
                        co_return Received(Lagged{missed});
                    }
                    if (next_ < shared_->end_seq()) {
                        T value = shared_->held[static_cast<std::size_t>(next_ - shared_->first_seq)];
                        ++next_;
                        co_return Received(std::move(value));
                    }
                    if (shared_->closed) co_return Received(Closed{});
                    waiter = std::make_shared<Waiter>(executor);
                    shared_->waiters.push_back(waiter);
                }
                auto waited = co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                static_cast<void>(waited);
            }
        }

    private:
        friend class Broadcast;
        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
    };

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        ~Sender() { close(); }

        Receiver subscribe() const {
            Receiver r;
            r.shared_ = shared_;
            std::lock_guard lock(shared_->mutex);
            r.next_ = shared_->end_seq();
            return r;
        }

        void send(T value) {
            if (!shared_) return;
            std::vector<std::shared_ptr<Waiter>> waiters;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->held.push_back(std::move(value));
                while (shared_->held.size() > shared_->capacity) {
                    shared_->held.pop_front();
                    ++shared_->first_seq;
                }
                waiters = shared_->take_waiters();
            }
            wake(waiters);
        }

        void close() {
            if (!shared_) return;
            std::vector<std::shared_ptr<Waiter>> waiters;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->closed = true;
                waiters = shared_->take_waiters();
            }
            wake(waiters);
            shared_.reset();
        }

    private:
        std::shared_ptr<Shared> shared_;
    };
};

}  // namespace kv::mock
