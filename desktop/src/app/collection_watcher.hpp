#pragma once
// Opening a collection together with its folder watcher: the common tail of the commands that
// open a collection.

#include <filesystem>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "model/collection_dto.hpp"
#include "shell/shell.hpp"

namespace kv::app {

// Loads the collection at `root` (an absolute, canonical folder), starts watching it, puts the
// watcher into the watcher slot in place of the one there (which stops), and starts a detached
// watch thread that emits "collection:changed" {"path"} for every YAML file changed below root
// and has the mock server reload after each burst. The thread keeps `app`.
// On any failure no watcher of this collection runs: a failed load or watcher start leaves the
// slot as it was; a watch thread that cannot be created takes the new watcher out again
// ("watch_error" "cannot start watcher", the system's text as detail).
base::Result<model::CollectionDto> collection_watcher(shell::AppHandle app, AppState& state,
                                                      const std::filesystem::path& root);

}  // namespace kv::app
