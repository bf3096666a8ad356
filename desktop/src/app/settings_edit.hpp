#pragma once
// The settings and workspace commands. Each does its file work (folder checks, new folders) in
// file jobs, edits the shared settings under the settings lock, held only for the edit and the
// copy it replies with, and then has settings.json written in edit order (SettingsWrites) before
// it replies.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "shell/shell.hpp"

namespace kv::app {

// The two edits, on settings the caller holds under the settings lock.
// Moves the collections folder to `new_root`: the first workspace named exactly "Personal" at the
// old folder follows it, so does an active workspace root equal to the old folder; onboarding
// counts as complete.
void set_collections_root(settings::AppSettings& settings, std::string new_root);
// Gives the first workspace at `root` (exact text) the trimmed name.
// "invalid_workspace" "workspace name is required"; "workspace_not_found" "workspace not found".
base::Status rename_workspace(settings::AppSettings& settings, std::string_view root, std::string_view name);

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

// The commands: each replies with a copy of the settings as its edit left them, once
// settings.json holds that edit (or a later one). A failed write leaves the edit in memory.
base::Task<base::Result<settings::AppSettings>> collections_root_set(base::Runtime& runtime, AppState& state,
                                                                     std::string root);
base::Task<base::Result<settings::AppSettings>> onboarding_use_default(base::Runtime& runtime, shell::AppHandle app,
                                                                       AppState& state);
base::Task<base::Result<settings::AppSettings>> workspace_add(base::Runtime& runtime, AppState& state, std::string name,
                                                              std::optional<std::string> root);
base::Task<base::Result<settings::AppSettings>> workspace_remove(base::Runtime& runtime, AppState& state,
                                                                 std::string root);
base::Task<base::Result<settings::AppSettings>> workspace_rename(base::Runtime& runtime, AppState& state,
                                                                 std::string root, std::string name);
base::Task<base::Result<settings::AppSettings>> workspace_select(base::Runtime& runtime, AppState& state,
                                                                 std::string root);

}  // namespace kv::app
