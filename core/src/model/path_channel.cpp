#include "model/path_channel.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::model {

namespace fs = std::filesystem;

namespace asio = boost::asio;

namespace {

// A receiving task suspended in next(), with the executor it resumes on. The number tells a
// timer that fires late from the wait it was started for.
struct Waiter {
    std::uint64_t number = 0;
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> resume;
};

void wake(Waiter waiter) {
    asio::post(waiter.executor, [resume = std::move(waiter.resume)]() mutable { std::move(resume)(); });
}

}  // namespace

namespace detail {
struct PathQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<fs::path> paths;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::optional<Waiter> waiter;
    std::uint64_t waits = 0;

    // Takes the suspended receiving task out, under the lock, for waking after it.
    std::optional<Waiter> take_waiter() { return std::exchange(waiter, std::nullopt); }
};
}  // namespace detail

namespace {

// Takes the next path under the lock, or says why there is none.
std::expected<fs::path, ReceiveEnd> take(detail::PathQueue& q) {
    if (!q.paths.empty()) {
        fs::path next = std::move(q.paths.front());
        q.paths.pop_front();
        return next;
    }
    return std::unexpected(q.senders == 0 ? ReceiveEnd::closed : ReceiveEnd::timeout);
}

}  // namespace

PathSender::PathSender(std::shared_ptr<detail::PathQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

PathSender::PathSender(const PathSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

PathSender::PathSender(PathSender&& other) noexcept : queue_(std::move(other.queue_)) {}

PathSender& PathSender::operator=(PathSender other) noexcept {
    release();
    queue_ = std::move(other.queue_);
    return *this;
}

PathSender::~PathSender() { release(); }

void PathSender::release() noexcept {
    if (!queue_) return;
    std::optional<Waiter> waiting;
    {
        std::lock_guard lock(queue_->mutex);
        if (--queue_->senders == 0) {
            queue_->ready.notify_all();
            waiting = queue_->take_waiter();
        }
    }
    queue_.reset();
    if (waiting) wake(std::move(*waiting));
}

bool PathSender::send(fs::path path) const {
    if (!queue_) return false;
    std::optional<Waiter> waiting;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive) return false;
        queue_->paths.push_back(std::move(path));
        waiting = queue_->take_waiter();
    }
    queue_->ready.notify_one();
    if (waiting) wake(std::move(*waiting));
    return true;
}

PathReceiver::PathReceiver(std::shared_ptr<detail::PathQueue> queue) : queue_(std::move(queue)) {}

PathReceiver::~PathReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    queue_->paths.clear();
}

std::expected<fs::path, ReceiveEnd> PathReceiver::receive() {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait(lock, [&] { return !queue_->paths.empty() || queue_->senders == 0; });
    return take(*queue_);
}

std::expected<fs::path, ReceiveEnd> PathReceiver::receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(lock, limit, [&] { return !queue_->paths.empty() || queue_->senders == 0; });
    return take(*queue_);
}

base::Task<std::expected<fs::path, ReceiveEnd>> PathReceiver::next(std::optional<std::chrono::milliseconds> limit) {
    const std::shared_ptr<detail::PathQueue> queue = queue_;
    {
        std::lock_guard lock(queue->mutex);
        if (!queue->paths.empty() || queue->senders == 0) co_return take(*queue);
    }
    // The timer is touched by this task alone; when it fires it only looks for its own wait in
    // the queue, so a late expiry after a sender's wake does nothing.
    std::optional<asio::steady_timer> timer;
    if (limit) timer.emplace(co_await asio::this_coro::executor, *limit);
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&queue, &timer](auto handler) {
            Waiter waiter{0, asio::get_associated_executor(handler), std::move(handler)};
            std::unique_lock lock(queue->mutex);
            if (!queue->paths.empty() || queue->senders == 0) {
                lock.unlock();
                wake(std::move(waiter));
                return;
            }
            waiter.number = ++queue->waits;
            const std::uint64_t number = waiter.number;
            queue->waiter = std::move(waiter);
            // The timer's wait starts under the lock: a sender's wake needs the lock, so this task
            // cannot resume (and cancel the timer) before the wait is in place.
            if (timer) {
                timer->async_wait([queue, number](const boost::system::error_code& ec) {
                    if (ec) return;
                    std::optional<Waiter> waiting;
                    {
                        std::lock_guard lock(queue->mutex);
                        if (queue->waiter && queue->waiter->number == number) waiting = queue->take_waiter();
                    }
                    if (waiting) wake(std::move(*waiting));
                });
            }
        },
        asio::use_awaitable);
    if (timer) timer->cancel();
    std::lock_guard lock(queue->mutex);
    co_return take(*queue);
}

PathChannel make_path_channel() {
    auto queue = std::make_shared<detail::PathQueue>();
    return PathChannel{PathSender(queue), PathReceiver(queue)};
}

}  // namespace kv::model
