#pragma once
// Opening a collection together with its folder watcher: the common tail of the commands that
// open a collection.

#include <filesystem>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "model/collection_dto.hpp"
#include "shell/shell.hpp"

namespace kv::app {

// Loads the collection at `root` (an absolute, canonical folder) and starts watching it, both in
// a file job; puts the watcher into the watcher slot in place of the one there (which stops), and
// starts the watch task on the runtime: it emits "collection:changed" {"path"} for every YAML file
// changed below root and has the mock server reload after each burst. The task holds the
// application only weakly, so it never keeps it past the program's end.
// On any failure no watcher of this collection runs: a failed load or watcher start leaves the
// slot as it was. `state` must outlive the task that awaits this. With state.watch_collections
// off it only loads the collection, and the slot is left as it was.
base::Task<base::Result<model::CollectionDto>> collection_watcher(shell::AppHandle app, AppState& state,
                                                                  base::Runtime& runtime, std::filesystem::path root);

}  // namespace kv::app
