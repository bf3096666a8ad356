#pragma once
// Edits of the shared settings, as the settings and workspace commands make them. Each edit runs
// under the settings lock, held only for the edit and the copy it replies with, and settings.json
// is then written in edit order (SettingsWrites) before the command replies. File work (folder
// checks, new folders) runs in file jobs, outside the lock.

#include <filesystem>
#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "base/app_error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

namespace kv::app {

// "invalid_workspace" "workspace name is required".
base::AppError workspace_name_required();
// "workspace_not_found" "workspace not found".
base::AppError workspace_not_found();

// Moves the collections folder to `new_root`, on settings the caller holds under the settings
// lock: the first workspace named exactly "Personal" at the old folder follows it, so does an
// active workspace root equal to the old folder; onboarding counts as complete.
void set_collections_root(settings::AppSettings& settings, std::string new_root);

// Runs `edit` on the settings under the settings lock and replies with a copy of what it left,
// once settings.json holds the edit (or a later one). A failed write leaves the edit in memory.
base::Task<base::Result<settings::AppSettings>> edit_settings(
    base::Runtime& runtime, AppState& state, std::move_only_function<base::Status(settings::AppSettings&)> edit);

// Makes a new workspace folder with `make` (a file job given the collections folder) and adds it
// to the settings with `add` (under the settings lock, given the folder's text), then writes
// them. When the collections folder changed between the two, the new folder is removed and made
// again in the folder now chosen, so that the workspace always lies in the collections folder of
// the reply.
base::Task<base::Result<settings::AppSettings>> add_workspace_in_collections_root(
    base::Runtime& runtime, AppState& state,
    std::move_only_function<base::Result<std::filesystem::path>(const std::filesystem::path& parent)> make,
    std::move_only_function<void(settings::AppSettings&, std::string root)> add);

}  // namespace kv::app
