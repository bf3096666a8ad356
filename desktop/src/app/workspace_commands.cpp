/*
 * Edits the list of workspaces, the active workspace and the collections folder inside the shared
 * settings. A command checks its input, takes the settings lock, changes the settings in place and
 * ends in save_and_copy, so a refused request returns before anything is edited or written. A
 * workspace is identified by the exact text of its root, which is also what the active root is
 * compared with. The two edits outside the anonymous namespace take no lock themselves and save
 * nothing; their callers do both.
 */
#include "app/workspace_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/app_error.hpp"
#include "settings/settings_json.hpp"
#include "app/startup.hpp"
#include "base/text.hpp"
#include "model/naming.hpp"

namespace kv::app {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

namespace {

using SettingsAccess = base::Locked<settings::AppSettings>::Access;

base::AppError name_required() { return base::app_error_new("invalid_workspace", "workspace name is required"); }
base::AppError not_found() { return base::app_error_new("workspace_not_found", "workspace not found"); }
base::AppError last_workspace() {
    return base::app_error_new("invalid_workspace", "at least one workspace is required");
}

// The end of every settings command: settings.json receives the whole settings, and the reply
// is a copy taken before the lock is released. A failed save leaves the edit in memory.
Result<settings::AppSettings> save_and_copy(AppState& state, const SettingsAccess& settings) {
    if (auto saved = settings::save_settings(state.settings_path, *settings); !saved) return fail(std::move(saved.error()));
    return *settings;
}

// Compares text only, so another spelling of the same path does not match. The pointer refers into
// the vector and holds only until entries are added or removed; null means no match.
settings::WorkspaceConfig* find_workspace(settings::AppSettings& settings, std::string_view root) {
    auto it = std::find_if(settings.workspaces.begin(), settings.workspaces.end(),
                           [root](const settings::WorkspaceConfig& w) { return w.root == root; });
    return it == settings.workspaces.end() ? nullptr : &*it;
}

}  // namespace

void set_collections_root(settings::AppSettings& settings, std::string new_root) {
    // The old root is kept because both comparisons below need it after the field has changed.
    // With the root going from "/a" to "/b", "Personal" at "/a" moves to "/b", while "Work" at
    // "/a/w" stays, and so does an active root of "/a/w".
    const std::string old_root = std::exchange(settings.collections_root, std::move(new_root));
    for (settings::WorkspaceConfig& workspace : settings.workspaces) {
        if (workspace.name == "Personal" && workspace.root == old_root) {
            workspace.root = settings.collections_root;
            break;
        }
    }
    if (settings.active_workspace_root == old_root) settings.active_workspace_root = settings.collections_root;
    settings.onboarding_complete = true;
}

base::Status rename_workspace(settings::AppSettings& settings, std::string_view root, std::string_view name) {
    const std::string_view trimmed = base::trim_unicode_space(name);
    // The name is checked before the root, so a blank name for an unknown root reports the name.
    if (trimmed.empty()) return fail(name_required());
    settings::WorkspaceConfig* workspace = find_workspace(settings, root);
    if (workspace == nullptr) return fail(not_found());
    workspace->name = std::string(trimmed);
    return {};
}

Result<settings::AppSettings> collections_root_set(AppState& state, std::string_view root) {
    auto folder = base::require_existing_dir(root);
    if (!folder) return fail(std::move(folder.error()));
    auto settings = state.settings->lock();
    set_collections_root(*settings, base::path_display(*folder));
    return save_and_copy(state, settings);
}

Result<settings::AppSettings> onboarding_use_default(const shell::Shell& shell, AppState& state) {
    auto folder = default_collections_root(shell);
    if (!folder) return fail(std::move(folder.error()));
    std::error_code ec;
    // A folder that already exists is no error here, so the command can be repeated.
    fs::create_directories(*folder, ec);
    // An existing file of that name must not count as the folder.
    if (!ec && !fs::is_directory(*folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail(base::io_error_for_path(*folder, ec));
    // Resolving links and relative parts needs an existing path, hence only after the creation.
    const fs::path canonical = fs::canonical(*folder, ec);
    if (ec) return fail(base::io_error_for_path(*folder, ec));

    auto settings = state.settings->lock();
    set_collections_root(*settings, base::path_display(canonical));
    return save_and_copy(state, settings);
}

Result<settings::AppSettings> workspace_add(AppState& state, std::string_view name, const std::optional<std::string>& root) {
    const std::string trimmed(base::trim_unicode_space(name));
    if (trimmed.empty()) return fail(name_required());

    // Taken before the folder is chosen, because the default parent is read from the settings.
    auto settings = state.settings->lock();
    fs::path folder;
    if (root && !base::trim_unicode_space(*root).empty()) {
        auto given = base::require_existing_dir(*root);
        if (!given) return fail(std::move(given.error()));
        folder = std::move(*given);
    } else {
        auto parent = base::require_existing_dir(settings->collections_root);
        if (!parent) return fail(std::move(parent.error()));
        // Creates the folder on disk before the settings are saved; a failed save does not remove
        // it.
        auto made = model::create_unique_folder(*parent, trimmed, "workspace");
        if (!made) return fail(std::move(made.error()));
        folder = std::move(*made);
    }

    std::string root_text = base::path_display(folder);
    // A root already in the list is renamed and made active instead of getting a second entry.
    if (settings::WorkspaceConfig* listed = find_workspace(*settings, root_text)) {
        listed->name = trimmed;
    } else {
        settings->workspaces.push_back(settings::WorkspaceConfig{trimmed, root_text, std::nullopt});
    }
    settings->active_workspace_root = std::move(root_text);
    return save_and_copy(state, settings);
}

Result<settings::AppSettings> workspace_remove(AppState& state, std::string_view root) {
    auto settings = state.settings->lock();
    std::vector<settings::WorkspaceConfig>& list = settings->workspaces;
    if (list.size() == 1) return fail(last_workspace());
    const auto matches = std::count_if(list.begin(), list.end(), [root](const settings::WorkspaceConfig& w) { return w.root == root; });
    if (matches == 0) return fail(not_found());
    // Several entries may share a root, and all of them are erased together. Two entries both at
    // "/a" give 2 matches in a list of 2, so the removal is refused; this keeps the list non-empty
    // for front() below.
    if (static_cast<std::size_t>(matches) == list.size()) return fail(last_workspace());
    std::erase_if(list, [root](const settings::WorkspaceConfig& w) { return w.root == root; });
    if (settings->active_workspace_root == root) settings->active_workspace_root = list.front().root;
    return save_and_copy(state, settings);
}

Result<settings::AppSettings> workspace_rename(AppState& state, std::string_view root, std::string_view name) {
    auto settings = state.settings->lock();
    if (auto renamed = rename_workspace(*settings, root, name); !renamed) return fail(std::move(renamed.error()));
    return save_and_copy(state, settings);
}

Result<settings::AppSettings> workspace_select(AppState& state, std::string_view root) {
    auto settings = state.settings->lock();
    // The active root may only be set to a listed one, so an unknown root leaves the selection
    // unchanged.
    if (find_workspace(*settings, root) == nullptr) return fail(not_found());
    settings->active_workspace_root = std::string(root);
    return save_and_copy(state, settings);
}

}  // namespace kv::app
