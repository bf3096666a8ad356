#pragma once
// Start-up: loading or creating settings.json, the collections folder and the first
// workspace, and building the application state.

#include <filesystem>
#include <memory>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace kv::app {

// The user's home folder joined with "kelvanore-collections".
base::Result<std::filesystem::path> default_collections_root(const shell::Shell& shell);

// Reads or creates the settings, makes sure the collections folder and a workspace exist,
// writes settings.json, and builds the state. The first failure is returned and nothing
// after it happens.
base::Result<std::shared_ptr<AppState>> build_app_state(const shell::Shell& shell);

// The shell's setup hook: builds the state and registers it with the shell.
base::Status setup_app(const shell::AppHandle& app);

// A copy of the current settings, taken under the settings lock.
settings::AppSettings read_settings(AppState& state);

}  // namespace kv::app
