/*
 * Ties the loading of a collection to a channel that carries changed paths from its watcher to a
 * coroutine on the runtime. The watcher gets the sending end and the watch task the receiving end.
 * The shared slot is touched only once both the load and the watcher start have succeeded, and the
 * task is spawned after that.
 */
#include "app/collection_watcher.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/mock_reload.hpp"
#include "base/app_error.hpp"
#include "model/collection_watch.hpp"
#include "model/path_channel.hpp"

namespace kv::app {

namespace {

base::Task<void> reload_if_running(std::weak_ptr<shell::Shell> app) {
    // The locked handle stays in this coroutine's frame until the reload is done, so the shell
    // cannot go away halfway through it.
    if (shell::AppHandle shell = app.lock()) co_await mock_reload(shell);
}

// The watch task of one opened collection; it ends when the watcher stops and its channel drains.
base::Task<void> watch_task(std::weak_ptr<shell::Shell> app, model::PathReceiver receiver) {
    std::function<void(std::string)> emit = [app](std::string path) {
        shell::AppHandle shell = app.lock();
        if (!shell) return;
        try {
            shell->emit("collection:changed", model::collection_changed_payload_json({std::move(path)}));
        } catch (...) {
            // An event that cannot be delivered is dropped; the next change is reported again.
        }
    };
    // A plain lambda, not a coroutine: the weak pointer is copied into the parameter of
    // reload_if_running, so a suspended reload does not depend on the lambda's captures.
    std::function<base::Task<void>()> reload = [app] { return reload_if_running(app); };
    co_await model::collection_watch_loop(std::move(receiver), std::move(emit), std::move(reload));
}

struct Opened {
    model::CollectionDto dto;
    model::CollectionWatch watch;
};

}  // namespace

base::Task<base::Result<model::CollectionDto>> collection_watcher(shell::AppHandle app, AppState& state,
                                                                  base::Runtime& runtime, std::filesystem::path root) {
    if (!state.watch_collections) {
        auto load = [&root] { return model::load_collection_dto(root); };
        co_return co_await runtime.run_blocking(base::Work::file, std::move(load));
    }
    model::PathChannel channel = model::make_path_channel();
    // References to root and runtime are enough, as this coroutine stays suspended, with root in
    // its frame, until the job has returned.
    auto job = [&runtime, &root, sender = std::move(channel.sender)]() mutable -> base::Result<Opened> {
        auto dto = model::load_collection_dto(root);
        if (!dto) return base::fail(std::move(dto.error()));
        auto watch = model::start_watcher(runtime, root, std::move(sender));
        if (!watch) return base::fail(std::move(watch.error()));
        return Opened{std::move(*dto), std::move(*watch)};
    };
    base::Result<Opened> opened = co_await runtime.run_blocking(base::Work::file, std::move(job));
    if (!opened) co_return base::fail(std::move(opened.error()));

    {
        // The inner block releases the slot's lock before the task is spawned.
        auto slot = state.watcher_slot.lock();
        slot->stop();
        *slot = std::move(opened->watch);
    }
    std::weak_ptr<shell::Shell> weak_app = app;
    runtime.spawn(watch_task(std::move(weak_app), std::move(channel.receiver)));
    co_return std::move(opened->dto);
}

}  // namespace kv::app
