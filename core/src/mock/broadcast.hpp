#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed, as long
// as it keeps up; the channel holds the newest `capacity` values, and a receiver that fell
// further behind learns so once and goes on with the oldest value still held. The channel
// closes when its sender goes. A receiver takes all values that are ready at once, and waits
// without holding a thread; it must be awaited on a strand (or a one-thread executor), always
// the same one, so that the sender's wake-up, posted there, always finds its wait started.
// The values live in a ring of `capacity` slots that keep their room: a send swaps its value
// into a slot and gets that slot's old value back, and a receive copies values into the
// receiver's own list, over the values a former receive left there; so a channel of texts in use
// allocates nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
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
        explicit Shared(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
        std::mutex mutex;
        // The value of sequence number n is in ring[n % ring.size()] while first_seq <= n < end_seq.
        std::vector<T> ring;
        std::uint64_t first_seq = 0;
        std::uint64_t end_seq = 0;
        bool closed = false;
        std::vector<std::weak_ptr<Waiter>> waiters;

        T& slot(std::uint64_t seq) { return ring[static_cast<std::size_t>(seq % ring.size())]; }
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
    // What a receive gave.
    enum class Got {
        values,  // one value or more
        lagged,  // values were missed; the next receive goes on with the oldest still held
        closed,  // the sender is gone and every value held was received
    };

    class Receiver {
    public:
        Receiver() = default;
        // Each receiver keeps its own wait; a second one at the same place comes from resubscribe.
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        // A second receiver at the same place in the channel.
        Receiver resubscribe() const {
            Receiver r;
            r.shared_ = shared_;
            if (shared_) {
                std::lock_guard lock(shared_->mutex);
                r.next_ = shared_->end_seq;
            }
            return r;
        }
        explicit operator bool() const { return shared_ != nullptr; }

        // Waits for values, then copies every value sent since the last receive to the start of
        // `out`, in order, over what it held (it grows when it has fewer), sets `count` to their
        // number and gives `values`; or tells that values were missed, or that the channel ended.
        base::Task<Got> recv_all(std::vector<T>& out, std::size_t& count) {
            count = 0;
            if (!shared_) co_return Got::closed;
            auto executor = co_await boost::asio::this_coro::executor;
            for (;;) {
                {
                    std::lock_guard lock(shared_->mutex);
                    if (next_ < shared_->first_seq) {
                        next_ = shared_->first_seq;
                        co_return Got::lagged;
                    }
                    if (next_ < shared_->end_seq) {
                        for (; next_ < shared_->end_seq; ++next_, ++count) {
                            if (count == out.size()) out.emplace_back();
                            out[count] = shared_->slot(next_);
                        }
                        co_return Got::values;
                    }
                    if (shared_->closed) co_return Got::closed;
                    // One wait object for the life of the receiver: each wait ends only by the
                    // wake-up of the one send or close that took it off the list.
                    if (!waiter_ || waiter_->timer.get_executor() != executor) waiter_ = std::make_shared<Waiter>(executor);
                    shared_->waiters.push_back(waiter_);
                }
                auto waited = co_await waiter_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                static_cast<void>(waited);
            }
        }

    private:
        friend class Broadcast;
        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
        std::shared_ptr<Waiter> waiter_;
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
            r.next_ = shared_->end_seq;
            return r;
        }

        // Sends the value, swapped into its slot: `value` then holds what the slot held before
        // (the oldest value, dropped, once the ring is full), for the caller to reuse or let go.
        void send(T& value) {
            if (!shared_) return;
            std::vector<std::shared_ptr<Waiter>> waiters;
            {
                std::lock_guard lock(shared_->mutex);
                std::swap(shared_->slot(shared_->end_seq), value);
                ++shared_->end_seq;
                if (shared_->end_seq - shared_->first_seq > shared_->ring.size()) ++shared_->first_seq;
                if (!shared_->waiters.empty()) waiters = shared_->take_waiters();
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
