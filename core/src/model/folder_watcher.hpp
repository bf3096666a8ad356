#pragma once
// The platform file-system watcher: watches one folder and every folder below it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace kv::model {

enum class WatchEventKind { created, modified, removed, moved, other };

// One change notice. Every path is the watched folder's path, exactly as it was passed to
// watch_recursive, joined with the changed entry's path below it.
struct WatchEvent {
    WatchEventKind kind = WatchEventKind::other;
    std::vector<std::filesystem::path> paths;
};

// Either an event or the text of an error (queue overflow, watch limit, unreadable folder).
using WatchNotice = std::expected<WatchEvent, std::string>;

// Called on a file thread of the runtime, one notice at a time.
using WatchHandler = std::function<void(const WatchNotice&)>;

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;

    // Starts watching root recursively, including folders created or moved in later.
    // One folder per watcher. The error is the system's text. It walks the folder tree, so call
    // it off the io threads (in a file job).
    virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) = 0;
};

// Creates the watcher on the runtime: its descriptor is read on a strand of the event loop, and
// each batch of notices is handled (new folders watched, the handler called) in a file job.
// Destroying it stops watching without waiting: no notice reaches the handler afterwards, and the
// handler is released as soon as the watcher's task has ended (at once when watching never
// started). Destroy it before the runtime. The error is the system's text.
std::expected<std::unique_ptr<FolderWatcher>, std::string> create_folder_watcher(base::Runtime& runtime,
                                                                                 WatchHandler handler);

}  // namespace kv::model
