#pragma once
// The platform file-system watcher: watches one folder and every folder below it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Called on the watcher's own thread, one notice at a time.
using WatchHandler = std::function<void(const WatchNotice&)>;

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;

    // Starts watching root recursively, including folders created or moved in later.
    // One folder per watcher. The error is the system's text.
    virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& root) = 0;
};

// Creates the watcher; destroying it stops watching, joins its thread and releases the
// handler. Never destroy it from inside its own handler. The error is the system's text.
std::expected<std::unique_ptr<FolderWatcher>, std::string> create_folder_watcher(WatchHandler handler);

}  // namespace kv::model
