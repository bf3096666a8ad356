#include "app/startup.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/import_targets.hpp"
#include "app/updater.hpp"
#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/text_file.hpp"
#include "model/naming.hpp"
#include "settings/settings_json.hpp"
#include "settings/settings_rules.hpp"

namespace kv::app {

namespace fs = std::filesystem;
using base::AppError;
using base::fail;
using base::Result;

namespace {

// Creates a folder with all missing parents. A path holding a NUL byte is refused: the system
// calls would stop at it and create a different folder.
base::Status create_folder(const fs::path& folder, const fs::path& reported) {
    std::error_code ec;
    if (base::has_nul(folder)) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        fs::create_directories(folder, ec);
        // create_directories reports an existing folder as success, and an existing file as
        // success too on some library versions: make sure a folder stands there.
        if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) return fail(base::io_error_for_path(reported, ec));
    return {};
}

}  // namespace

using settings::settings_error;

Result<fs::path> default_collections_root(const shell::Shell& shell) {
    auto home = shell.home_dir();
    if (!home) return fail(settings_error("cannot resolve user home directory", home.error()));
    return *home / "kelvanore-collections";
}

Result<std::shared_ptr<AppState>> build_app_state(const shell::Shell& shell) {
    // The configuration folder, made when it is missing, and the settings file in it.
    auto config_dir = shell.app_config_dir();
    if (!config_dir) return fail(settings_error("cannot resolve app config directory", config_dir.error()));
    if (auto made = create_folder(*config_dir, *config_dir); !made) return fail(std::move(made.error()));
    // Temporary files of a settings save that a crash cut short.
    base::remove_stale_temporaries(*config_dir);
    const fs::path settings_path = *config_dir / "settings.json";

    // The settings as the file holds them, or the defaults when there is no file.
    auto file = base::read_utf8_file(settings_path);
    const bool found = file || file.error() != std::errc::no_such_file_or_directory;
    if (!file && found) return fail(base::io_error_for_path(settings_path, file.error()));
    settings::SettingsFile read;
    if (found) {
        auto text = settings::read_settings_text(*file);
        if (!text) return fail(std::move(text.error()));
        read = std::move(*text);
    }

    // The data folder, resolved in every start.
    auto data_dir = shell.app_data_dir();
    if (!data_dir) return fail(settings_error("cannot resolve app data directory", data_dir.error()));
    const fs::path earlier_default_root = *data_dir / "collections";
    // Update downloads that an install cut short left behind.
    remove_unused_staged_downloads(*data_dir / "updates");

    // Settings written before onboarding existed.
    if (found) settings::apply_onboarding_default(read, earlier_default_root);
    settings::AppSettings& settings = read.settings;

    // The collections folder, made when it is missing: the one the settings name, or the default.
    if (!settings.collections_root.empty()) {
        const fs::path root(settings.collections_root);
        if (auto made = create_folder(root, root); !made) return fail(std::move(made.error()));
    } else {
        auto root = default_collections_root(shell);
        if (!root) return fail(std::move(root.error()));
        if (auto made = create_folder(*root, *root); !made) return fail(std::move(made.error()));
        settings.collections_root = base::path_display(*root);
    }

    // At least one workspace, and an active workspace of the list.
    settings::repair_workspaces(settings);

    // Staging folders of imports that a crash cut short, in the folders imports write to, and the
    // temporary files of writes cut short there (a workspace's sync state, its .gitignore).
    {
        std::vector<fs::path> parents{fs::path(settings.collections_root)};
        for (const settings::WorkspaceConfig& w : settings.workspaces) {
            const fs::path root(w.root);
            if (std::find(parents.begin(), parents.end(), root) == parents.end()) parents.push_back(root);
        }
        for (const fs::path& parent : parents) {
            if (parent.empty()) continue;
            model::remove_stale_staging_folders(parent);
            base::remove_stale_temporaries(parent);
        }
        // And in the other folders that imports were made into.
        sweep_recorded_import_targets(*data_dir / "import-targets");
    }

    // settings.json is written in every start (save_settings leaves a file that holds its bytes
    // already as it is).
    if (auto saved = settings::save_settings(settings_path, settings); !saved) return fail(std::move(saved.error()));

    // The default client and the cookie jar. The client reads the system root store and
    // loads libcurl at its first use, not here. A missing or empty store does not stop anything:
    // the client then sends plain http only, and an https request through it fails before it
    // connects.
    auto client = http::new_default_client();
    if (!client) return fail(std::move(client.error()));

    // The state that every command of the application shares.
    auto state = std::make_shared<AppState>();
    state->settings_path = settings_path;
    state->cookie_jar = (*client)->cookie_jar();
    state->default_client = std::move(*client);
    state->settings = std::make_shared<base::Locked<settings::AppSettings>>(std::move(settings));
    return state;
}

base::Status setup_app(const shell::AppHandle& app) {
    // Copies of the program that an update install cut short left beside it.
    if (auto updater = app->state().get<UpdaterSettings>()) remove_unused_update_copies(updater->executable);
    auto state = build_app_state(*app);
    if (!state) return fail(std::move(state.error()));
    app->state().manage<AppState>(std::move(*state));
    return {};
}

settings::AppSettings read_settings(AppState& state) { return *state.settings->lock(); }

}  // namespace kv::app
