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

using base::Task;
using SettingsResult = Result<settings::AppSettings>;

base::AppError name_required() { return base::app_error_new("invalid_workspace", "workspace name is required"); }
base::AppError not_found() { return base::app_error_new("workspace_not_found", "workspace not found"); }
base::AppError last_workspace() {
    return base::app_error_new("invalid_workspace", "at least one workspace is required");
}

// Writes settings.json so that it holds edit number `edit` or a later one. Writes run one at a
// time; each writes the settings as they are when it starts, so one write can cover several
// edits, and a write whose edit is covered already is skipped.
Task<base::Status> write_settings_through(base::Runtime& runtime, AppState& state, std::uint64_t edit) {
    SettingsWrites& writes = state.settings_writes;
    base::AsyncMutex::Guard writing = co_await writes.write_lock.lock();
    if (writes.written >= edit) co_return base::Status{};
    settings::AppSettings latest;
    std::uint64_t latest_edit = 0;
    {
        auto settings = state.settings->lock();
        latest = *settings;
        latest_edit = writes.edits;
    }
    auto save = [&state, &latest] { return settings::save_settings(state.settings_path, latest); };
    base::Status saved = co_await runtime.run_blocking(base::Work::file, std::move(save));
    if (!saved) co_return base::Status(std::unexpect, std::move(saved.error()));
    writes.written = latest_edit;
    co_return base::Status{};
}

// The end of every settings command: edit runs under the settings lock (no file work there); on
// success it counts as the next edit, the reply is a copy taken under the same lock, and the
// command waits until settings.json holds the edit. A failed write leaves the edit in memory.
template <class Edit>
Task<SettingsResult> edit_and_write(base::Runtime& runtime, AppState& state, Edit edit) {
    settings::AppSettings copy;
    std::uint64_t number = 0;
    {
        auto settings = state.settings->lock();
        if (base::Status edited = edit(*settings); !edited) co_return fail(std::move(edited.error()));
        number = ++state.settings_writes.edits;
        copy = *settings;
    }
    if (auto written = co_await write_settings_through(runtime, state, number); !written) {
        co_return fail(std::move(written.error()));
    }
    co_return copy;
}

settings::WorkspaceConfig* find_workspace(settings::AppSettings& settings, std::string_view root) {
    auto it = std::find_if(settings.workspaces.begin(), settings.workspaces.end(),
                           [root](const settings::WorkspaceConfig& w) { return w.root == root; });
    return it == settings.workspaces.end() ? nullptr : &*it;
}

}  // namespace

void set_collections_root(settings::AppSettings& settings, std::string new_root) {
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
    if (trimmed.empty()) return fail(name_required());
    settings::WorkspaceConfig* workspace = find_workspace(settings, root);
    if (workspace == nullptr) return fail(not_found());
    workspace->name = std::string(trimmed);
    return {};
}

Task<SettingsResult> edit_settings(base::Runtime& runtime, AppState& state,
                                   std::move_only_function<base::Status(settings::AppSettings&)> edit) {
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> collections_root_set(base::Runtime& runtime, AppState& state, std::string root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await runtime.run_blocking(base::Work::file, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    auto edit = [&folder](settings::AppSettings& settings) -> base::Status {
        set_collections_root(settings, base::path_display(*folder));
        return {};
    };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> onboarding_use_default(base::Runtime& runtime, shell::AppHandle app, AppState& state) {
    auto make = [&app]() -> Result<fs::path> {
        auto folder = default_collections_root(*app);
        if (!folder) return fail(std::move(folder.error()));
        std::error_code ec;
        fs::create_directories(*folder, ec);
        // An existing file of that name must not count as the folder.
        if (!ec && !fs::is_directory(*folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) return fail(base::io_error_for_path(*folder, ec));
        fs::path canonical = fs::canonical(*folder, ec);
        if (ec) return fail(base::io_error_for_path(*folder, ec));
        return canonical;
    };
    auto canonical = co_await runtime.run_blocking(base::Work::file, std::move(make));
    if (!canonical) co_return fail(std::move(canonical.error()));
    auto edit = [&canonical](settings::AppSettings& settings) -> base::Status {
        set_collections_root(settings, base::path_display(*canonical));
        return {};
    };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> add_workspace_in_collections_root(
    base::Runtime& runtime, AppState& state, std::move_only_function<Result<fs::path>(const fs::path& parent)> make,
    std::move_only_function<void(settings::AppSettings&, std::string root)> add) {
    // The folder is made outside the settings lock (the io threads take it), so the edit checks
    // that the collections folder is still the one the new folder was made in; when it moved in
    // the meantime, the new folder goes and one is made in the folder now chosen.
    for (;;) {
        const std::string collections_root = state.settings->lock()->collections_root;
        auto place = [&]() -> Result<fs::path> {
            auto parent = base::require_existing_dir(collections_root);
            if (!parent) return fail(std::move(parent.error()));
            return make(*parent);
        };
        auto folder = co_await runtime.run_blocking(base::Work::file, std::move(place));
        if (!folder) co_return fail(std::move(folder.error()));

        bool moved = false;
        auto edit = [&](settings::AppSettings& settings) -> base::Status {
            if (settings.collections_root != collections_root) {
                // Never replied: the folder is made again in the folder now chosen.
                moved = true;
                return fail(base::app_error_new("internal_error", "collections folder moved"));
            }
            add(settings, base::path_display(*folder));
            return {};
        };
        auto edited = co_await edit_and_write(runtime, state, std::move(edit));
        if (!moved) co_return edited;
        auto remove = [&folder] {
            std::error_code ec;
            fs::remove_all(*folder, ec);  // made by this call, in no workspace yet
        };
        co_await runtime.run_blocking(base::Work::file, std::move(remove));
    }
}

Task<SettingsResult> workspace_add(base::Runtime& runtime, AppState& state, std::string name,
                                   std::optional<std::string> root) {
    const std::string trimmed(base::trim_unicode_space(name));
    if (trimmed.empty()) co_return fail(name_required());
    auto add = [&trimmed](settings::AppSettings& settings, std::string root_text) {
        if (settings::WorkspaceConfig* listed = find_workspace(settings, root_text)) {
            listed->name = trimmed;
        } else {
            settings.workspaces.push_back(settings::WorkspaceConfig{trimmed, root_text, std::nullopt});
        }
        settings.active_workspace_root = std::move(root_text);
    };
    // Without a folder of its own the workspace gets a new one in the collections folder.
    if (!root || base::trim_unicode_space(*root).empty()) {
        auto make = [&trimmed](const fs::path& parent) { return model::create_unique_folder(parent, trimmed, "workspace"); };
        co_return co_await add_workspace_in_collections_root(runtime, state, std::move(make), std::move(add));
    }
    auto check = [&root] { return base::require_existing_dir(*root); };
    auto folder = co_await runtime.run_blocking(base::Work::file, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    auto edit = [&](settings::AppSettings& settings) -> base::Status {
        add(settings, base::path_display(*folder));
        return {};
    };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> workspace_remove(base::Runtime& runtime, AppState& state, std::string root) {
    auto edit = [&root](settings::AppSettings& settings) -> base::Status {
        std::vector<settings::WorkspaceConfig>& list = settings.workspaces;
        if (list.size() == 1) return fail(last_workspace());
        const auto matches =
            std::count_if(list.begin(), list.end(), [&root](const settings::WorkspaceConfig& w) { return w.root == root; });
        if (matches == 0) return fail(not_found());
        if (static_cast<std::size_t>(matches) == list.size()) return fail(last_workspace());
        std::erase_if(list, [&root](const settings::WorkspaceConfig& w) { return w.root == root; });
        if (settings.active_workspace_root == root) settings.active_workspace_root = list.front().root;
        return {};
    };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> workspace_rename(base::Runtime& runtime, AppState& state, std::string root, std::string name) {
    auto edit = [&root, &name](settings::AppSettings& settings) { return rename_workspace(settings, root, name); };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

Task<SettingsResult> workspace_select(base::Runtime& runtime, AppState& state, std::string root) {
    auto edit = [&root](settings::AppSettings& settings) -> base::Status {
        if (find_workspace(settings, root) == nullptr) return fail(not_found());
        settings.active_workspace_root = root;
        return {};
    };
    co_return co_await edit_and_write(runtime, state, std::move(edit));
}

}  // namespace kv::app
