#pragma once
// An unbounded first-in-first-out queue of paths: many senders, one receiver.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

namespace kv::model {

namespace detail {
struct PathQueue;
}

enum class ReceiveEnd { timeout, closed };

// A sending side. Copies are further senders; the channel closes when the last one is gone.
class PathSender {
public:
    explicit PathSender(std::shared_ptr<detail::PathQueue> queue);
    PathSender(const PathSender& other);
    PathSender(PathSender&& other) noexcept;
    PathSender& operator=(PathSender other) noexcept;
    ~PathSender();

    // Queues the path; false (and the path is dropped) when the receiver is gone.
    bool send(std::filesystem::path path) const;

private:
    void release() noexcept;
    std::shared_ptr<detail::PathQueue> queue_;
};

class PathReceiver {
public:
    explicit PathReceiver(std::shared_ptr<detail::PathQueue> queue);
    PathReceiver(PathReceiver&&) noexcept = default;
    PathReceiver& operator=(PathReceiver&&) noexcept = default;
    PathReceiver(const PathReceiver&) = delete;
    PathReceiver& operator=(const PathReceiver&) = delete;
    ~PathReceiver();

    // Waits for the next path. Once every sender is gone, still returns the queued paths in
    // order and reports closed only when the queue is empty.
    std::expected<std::filesystem::path, ReceiveEnd> receive();
    // The same with a time limit counted from the call.
    std::expected<std::filesystem::path, ReceiveEnd> receive_for(std::chrono::milliseconds limit);

private:
    std::shared_ptr<detail::PathQueue> queue_;
};

struct PathChannel {
    PathSender sender;
    PathReceiver receiver;
};

PathChannel make_path_channel();

}  // namespace kv::model
