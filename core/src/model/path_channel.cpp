#include "model/path_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kv::model {

namespace fs = std::filesystem;

namespace detail {
struct PathQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<fs::path> paths;
    std::size_t senders = 0;
    bool receiver_alive = true;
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
    {
        std::lock_guard lock(queue_->mutex);
        if (--queue_->senders == 0) queue_->ready.notify_all();
    }
    queue_.reset();
}

bool PathSender::send(fs::path path) const {
    if (!queue_) return false;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive) return false;
        queue_->paths.push_back(std::move(path));
    }
    queue_->ready.notify_one();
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

PathChannel make_path_channel() {
    auto queue = std::make_shared<detail::PathQueue>();
    return PathChannel{PathSender(queue), PathReceiver(queue)};
}

}  // namespace kv::model
