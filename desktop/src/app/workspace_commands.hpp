#pragma once
// The settings and workspace commands. Each works on the shared settings under the settings
// lock, held from its edit through the write of settings.json to the copy it replies with.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/result.hpp"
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

// The commands: each replies with a copy of the settings as written to settings.json.
base::Result<settings::AppSettings> collections_root_set(AppState& state, std::string_view root);
base::Result<settings::AppSettings> onboarding_use_default(const shell::Shell& shell, AppState& state);
base::Result<settings::AppSettings> workspace_add(AppState& state, std::string_view name, const std::optional<std::string>& root);
base::Result<settings::AppSettings> workspace_remove(AppState& state, std::string_view root);
base::Result<settings::AppSettings> workspace_rename(AppState& state, std::string_view root, std::string_view name);
base::Result<settings::AppSettings> workspace_select(AppState& state, std::string_view root);

}  // namespace kv::app
