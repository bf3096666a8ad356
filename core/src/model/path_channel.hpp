#pragma once
// An unbounded first-in-first-out queue of paths: many senders, one receiver, which waits
// either on its thread (receive, receive_for) or as a task of the runtime (next).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/task.hpp"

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
    // The same as a task that holds no thread while it waits: it resumes on its own executor.
    // The limit counts from the call; without one it waits as long as it takes. One wait at a time.
    base::Task<std::expected<std::filesystem::path, ReceiveEnd>> next(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    std::shared_ptr<detail::PathQueue> queue_;
};

struct PathChannel {
    PathSender sender;
    PathReceiver receiver;
};

PathChannel make_path_channel();

}  // namespace kv::model
