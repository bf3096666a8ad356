#pragma once
// Watching an open collection's folder: the running watcher, the filter that turns its
// notices into YAML paths, the watch task's loop and the "collection:changed" payload.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "model/folder_watcher.hpp"
#include "model/path_channel.hpp"

namespace kv::model {

// The running watcher of one collection folder. Stopping it (stop() or destruction) ends the
// watching at once without waiting, and soon after releases the event handler, and with it the
// channel's sending side.
class CollectionWatch {
public:
    CollectionWatch() = default;
    explicit CollectionWatch(std::unique_ptr<FolderWatcher> watcher);
    CollectionWatch(CollectionWatch&&) noexcept = default;
    CollectionWatch& operator=(CollectionWatch&&) noexcept = default;
    ~CollectionWatch() = default;

    void stop() noexcept { watcher_.reset(); }
    bool running() const noexcept { return watcher_ != nullptr; }
    // Tells two watches apart: the same value only for the same running watcher.
    const FolderWatcher* identity() const noexcept { return watcher_.get(); }

private:
    std::unique_ptr<FolderWatcher> watcher_;
};

// Watches root recursively on the runtime and sends every YAML path it reports into sender. It
// walks the folder tree: call it off the io threads.
// Errors: "watch_error" "cannot start watcher" / "cannot watch {root}", the system's text as detail.
base::Result<CollectionWatch> start_watcher(base::Runtime& runtime, const std::filesystem::path& root,
                                            PathSender sender);

// The extension after the last "." of the final component equals "yaml" exactly
// (a name whose only "." is its first character has no extension).
bool has_yaml_extension(const std::filesystem::path& path);

// The watcher's event handler: sends each path of an event that has the YAML extension and
// lies in no import's staging folder, in order; errors and other paths are dropped, and so are
// paths the receiver no longer takes.
void forward_yaml_paths(const PathSender& sender, const WatchNotice& notice);

inline constexpr std::chrono::milliseconds quiet_period{150};

// The watch task: emits every path at once (as lossy UTF-8 text) and awaits mock_reload once
// after each burst, when no path came for quiet_period or the channel closed. Ends when the
// channel is closed and empty. It holds no thread while it waits.
base::Task<void> collection_watch_loop(PathReceiver receiver, std::function<void(std::string)> emit,
                                       std::function<base::Task<void>()> mock_reload);

// Payload of "collection:changed".
struct CollectionChangedPayload {
    std::string path;
};

// Compact JSON: {"path":"..."}.
std::string collection_changed_payload_json(const CollectionChangedPayload& payload);

}  // namespace kv::model
