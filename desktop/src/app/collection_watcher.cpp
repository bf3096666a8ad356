#include "app/collection_watcher.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/mock_reload.hpp"
#include "base/app_error.hpp"
#include "model/collection_watch.hpp"
#include "model/path_channel.hpp"

namespace kv::app {

namespace {

void watch_thread_body(shell::AppHandle app, model::PathReceiver receiver) {
    model::collection_watch_loop(
        std::move(receiver),
        [&app](std::string path) {
            try {
                app->emit("collection:changed", model::collection_changed_payload_json({std::move(path)}));
            } catch (...) {
                // An event that cannot be delivered is dropped; the next change is reported again.
            }
        },
        [&app] { emit_mock_reload(app); });
}

}  // namespace

base::Result<model::CollectionDto> collection_watcher(shell::AppHandle app, AppState& state,
                                                      const std::filesystem::path& root) {
    auto dto = model::load_collection_dto(root);
    if (!dto) return base::fail(std::move(dto.error()));

    model::PathChannel channel = model::make_path_channel();
    auto watch = model::start_watcher(root, std::move(channel.sender));
    if (!watch) return base::fail(std::move(watch.error()));
    const model::FolderWatcher* const ours = watch->identity();

    {
        auto slot = state.watcher_slot.lock();
        slot->stop();
        *slot = std::move(*watch);
    }

    try {
        std::thread(watch_thread_body, std::move(app), std::move(channel.receiver)).detach();
    } catch (const std::system_error& e) {
        auto slot = state.watcher_slot.lock();
        // Another opening may have replaced it meanwhile; that watcher stays.
        if (slot->identity() == ours) slot->stop();
        return base::fail(base::app_error_with_detail("watch_error", "cannot start watcher", e.code().message()));
    }
    return dto;
}

}  // namespace kv::app
