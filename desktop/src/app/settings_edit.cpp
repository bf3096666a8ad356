#include "app/settings_edit.hpp"

#include <filesystem>
#include <system_error>

#include "base/app_error.hpp"
#include "settings/settings_json.hpp"

namespace kv::app {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

namespace {

using base::Task;
using SettingsResult = Result<settings::AppSettings>;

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

}  // namespace

base::AppError workspace_name_required() {
    return base::app_error_new("invalid_workspace", "workspace name is required");
}
base::AppError workspace_not_found() { return base::app_error_new("workspace_not_found", "workspace not found"); }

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

Task<SettingsResult> edit_settings(base::Runtime& runtime, AppState& state,
                                   std::move_only_function<base::Status(settings::AppSettings&)> edit) {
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

}  // namespace kv::app
