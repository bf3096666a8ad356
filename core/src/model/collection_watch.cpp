/*
 * Carries file changes from a folder watcher to the page and the mock server. The watcher's
 * handler filters each notice and sends the YAML paths into a channel; collection_watch_loop takes
 * them out, emits each one and reloads once per burst. The handler owns the sending side, so
 * stopping the watch also closes the channel and ends the loop.
 */
#include "model/collection_watch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "model/naming.hpp"
#include "model/request_path.hpp"

namespace kv::model {

namespace fs = std::filesystem;

CollectionWatch::CollectionWatch(std::unique_ptr<FolderWatcher> watcher) : watcher_(std::move(watcher)) {}

base::Result<CollectionWatch> start_watcher(base::Runtime& runtime, const fs::path& root, PathSender sender) {
    auto watcher = create_folder_watcher(
        runtime, [sender = std::move(sender)](const WatchNotice& notice) { forward_yaml_paths(sender, notice); });
    if (!watcher) return base::fail(base::app_error_with_detail("watch_error", "cannot start watcher", watcher.error()));
    if (auto watching = (*watcher)->watch_recursive(root); !watching) {
        return base::fail(base::app_error_from_parts(
            "watch_error", fmt::format("cannot watch {}", base::path_display(root)), watching.error()));
    }
    return CollectionWatch(std::move(*watcher));
}

bool has_yaml_extension(const fs::path& path) {
    // "yaml" is ASCII, so a byte-equal extension is valid Unicode as well.
    return is_yaml_file_name(path.filename().native());
}

void forward_yaml_paths(const PathSender& sender, const WatchNotice& notice) {
    // An empty notice carries the watcher's error instead of paths.
    if (!notice) return;
    for (const fs::path& path : notice->paths) {
        // What an import writes into its staging folder is no change of the collection: the
        // folder's files are reported once it is renamed into place.
        if (has_yaml_extension(path) && !lies_in_staging_folder(path)) sender.send(path);
    }
}

base::Task<void> collection_watch_loop(PathReceiver receiver, std::function<void(std::string)> emit,
                                       std::function<base::Task<void>()> mock_reload) {
    for (;;) {
        auto first = co_await receiver.next();
        if (!first) break;
        emit(base::path_display(*first));
        // Each path restarts the wait: with paths at 0, 100 and 200 ms, all three are emitted on
        // arrival and the one reload starts at about 350 ms.
        for (;;) {
            auto next = co_await receiver.next(quiet_period);
            // Empty on a timeout and on a closed channel alike; after a close, the last burst
            // still gets its reload and the outer wait then ends the loop.
            if (!next) break;
            emit(base::path_display(*next));
        }
        co_await mock_reload();
    }
}

std::string collection_changed_payload_json(const CollectionChangedPayload& payload) {
    // File names need not be valid UTF-8, and dump would throw on such bytes with its default
    // handler; replace substitutes them.
    return nlohmann::json{{"path", payload.path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kv::model
