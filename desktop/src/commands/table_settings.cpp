// Commands of the settings and the workspaces they list. One entry per command: name, what it
// uses, the arguments in reading order, and the body.
//
// Each edit does its file work (folder checks, new folders) in file jobs first, then edits the
// shared settings through app::edit_settings and replies with a copy of the settings as its edit
// left them, once settings.json holds that edit (or a later one). A failed write leaves the edit
// in memory. The settings lock is never held across a suspension point.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/settings_edit.hpp"
#include "app/startup.hpp"
#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "commands/command_spec.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"
#include "model/naming.hpp"
#include "settings/settings_json.hpp"
#include "settings/workspace_scan.hpp"

namespace kv::commands {

// Gives workspace_scan's list its own JSON writer. The specialization has to stand before
// add_settings_commands names the command, because a template may not be specialized after its
// first use has instantiated it.
template <>
struct ReplyForm<std::vector<settings::ScanEntryDto>> {
    static ReplyText write(const std::vector<settings::ScanEntryDto>& entries) {
        return settings::write_scan_entries_reply(entries);
    }
};

namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using SettingsResult = Result<settings::AppSettings>;

// Shared by the two refusals in workspace_remove, so the caller gets the same code and text
// whether the list has one entry or several entries at one root.
base::AppError last_workspace() {
    return base::app_error_new("invalid_workspace", "at least one workspace is required");
}

// Returns the first entry whose root equals the given text, or nullptr. The comparison is by exact
// text, so "/data/work/" does not find "/data/work". The pointer leads into the vector and goes
// stale once entries are added or removed, so use it within the same edit.
settings::WorkspaceConfig* find_workspace(settings::AppSettings& settings, std::string_view root) {
    auto it = std::find_if(settings.workspaces.begin(), settings.workspaces.end(),
                           [root](const settings::WorkspaceConfig& w) { return w.root == root; });
    return it == settings.workspaces.end() ? nullptr : &*it;
}

// Makes `folder` the collections folder (app::set_collections_root) and writes the settings.
Task<SettingsResult> move_collections_root(const Context& c, const fs::path& folder) {
    // The edit holds `folder` by reference. That works because both callers keep the path in their
    // own coroutine frame and wait here until the edit is done.
    auto edit = [&folder](settings::AppSettings& settings) -> base::Status {
        app::set_collections_root(settings, base::path_display(folder));
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, *c.state, std::move(edit));
}

Task<SettingsResult> settings_get(Context c) { co_return app::read_settings(*c.state); }

// Checks the folder in a file job before touching the settings. What gets stored is the display
// text of the path that the check returned, not the text that was typed. A failed check returns
// its error and leaves the settings as they were.
Task<SettingsResult> collections_root_set(Context c, std::string root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await c.runtime->run_blocking(base::Work::file, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    co_return co_await move_collections_root(c, *folder);
}

// Creates the default collections folder when it is missing, then makes it the collections folder
// in the same way as collections_root_set. Running it again with the folder in place is fine,
// since create_directories reports no error for an existing directory.
Task<SettingsResult> onboarding_use_default(Context c) {
    auto make = [&c]() -> Result<fs::path> {
        auto folder = app::default_collections_root(*c.app);
        if (!folder) return fail(std::move(folder.error()));
        std::error_code ec;
        fs::create_directories(*folder, ec);
        // An existing file of that name must not count as the folder.
        if (!ec && !fs::is_directory(*folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
        // Here ec holds a failed creation, a failed directory check or not_a_directory. The second
        // test of ec in the condition above keeps an error of is_directory itself from being
        // replaced by not_a_directory.
        if (ec) return fail(base::io_error_for_path(*folder, ec));
        // This comes after the creation because fs::canonical fails on a path that does not exist.
        fs::path canonical = fs::canonical(*folder, ec);
        if (ec) return fail(base::io_error_for_path(*folder, ec));
        return canonical;
    };
    auto canonical = co_await c.runtime->run_blocking(base::Work::file, std::move(make));
    if (!canonical) co_return fail(std::move(canonical.error()));
    co_return co_await move_collections_root(c, *canonical);
}

// Has two ways to a folder, a new one in the collections folder or an existing one that the caller
// names, and one shared step, `add`, that lists it and makes it active. The name is checked first,
// so a blank name creates no folder.
Task<SettingsResult> workspace_add(Context c, std::string name, std::optional<std::string> root) {
    const std::string trimmed(base::trim_unicode_space(name));
    if (trimmed.empty()) co_return fail(app::workspace_name_required());
    // Adding a root that is already listed renames that entry instead of making a second one, and
    // its sync settings stay. Either way the root becomes the active workspace.
    auto add = [&trimmed](settings::AppSettings& settings, std::string root_text) {
        if (settings::WorkspaceConfig* listed = find_workspace(settings, root_text)) {
            listed->name = trimmed;
        } else {
            settings.workspaces.push_back(settings::WorkspaceConfig{trimmed, root_text, std::nullopt});
        }
        // The move has to come last: the lookup and the new entry above still read root_text.
        settings.active_workspace_root = std::move(root_text);
    };
    // Without a folder of its own the workspace gets a new one in the collections folder.
    if (!root || base::trim_unicode_space(*root).empty()) {
        auto make = [&trimmed](const fs::path& parent) { return model::create_unique_folder(parent, trimmed, "workspace"); };
        co_return co_await app::add_workspace_in_collections_root(*c.runtime, *c.state, std::move(make), std::move(add));
    }
    auto check = [&root]() -> base::Result<fs::path> {
        auto folder = base::require_existing_dir(*root);
        // Staging folders are temporary: workspace_from_remote fills one and then renames the
        // result out of it. A folder inside one is therefore refused as a workspace even though it
        // exists.
        if (folder && model::lies_in_staging_folder(*folder)) return fail(model::staging_folder_refused(*folder));
        return folder;
    };
    auto folder = co_await c.runtime->run_blocking(base::Work::file, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    auto edit = [&](settings::AppSettings& settings) -> base::Status {
        add(settings, base::path_display(*folder));
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, *c.state, std::move(edit));
}

// Takes the entries at `root` off the list; nothing here deletes the folder or its files. The
// checks come before the first change, so a refused removal leaves the list whole.
Task<SettingsResult> workspace_remove(Context c, std::string root) {
    auto edit = [&root](settings::AppSettings& settings) -> base::Status {
        std::vector<settings::WorkspaceConfig>& list = settings.workspaces;
        if (list.size() == 1) return fail(last_workspace());
        const auto matches =
            std::count_if(list.begin(), list.end(), [&root](const settings::WorkspaceConfig& w) { return w.root == root; });
        if (matches == 0) return fail(app::workspace_not_found());
        // Several entries can share one root. With two entries, both at the given root, matches is
        // 2 and the size is 2, so erasing them would empty the list, and the removal is refused.
        if (static_cast<std::size_t>(matches) == list.size()) return fail(last_workspace());
        std::erase_if(list, [&root](const settings::WorkspaceConfig& w) { return w.root == root; });
        // list.front() exists here because fewer entries matched than the list held. Without this
        // step the active root would name a workspace that is no longer listed.
        if (settings.active_workspace_root == root) settings.active_workspace_root = list.front().root;
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, *c.state, std::move(edit));
}

// Gives the first workspace at `root` (exact text) the trimmed name.
Task<SettingsResult> workspace_rename(Context c, std::string root, std::string name) {
    auto edit = [&root, &name](settings::AppSettings& settings) -> base::Status {
        // The view points into `name`, which lives in the coroutine frame, and is copied into the
        // entry below. A blank name is reported before an unknown root.
        const std::string_view trimmed = base::trim_unicode_space(name);
        if (trimmed.empty()) return fail(app::workspace_name_required());
        settings::WorkspaceConfig* workspace = find_workspace(settings, root);
        if (workspace == nullptr) return fail(app::workspace_not_found());
        workspace->name = std::string(trimmed);
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, *c.state, std::move(edit));
}

// Makes a listed workspace the active one. A root that is not in the list is refused before the
// assignment, so the active root keeps its value.
Task<SettingsResult> workspace_select(Context c, std::string root) {
    auto edit = [&root](settings::AppSettings& settings) -> base::Status {
        if (find_workspace(settings, root) == nullptr) return fail(app::workspace_not_found());
        settings.active_workspace_root = root;
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, *c.state, std::move(edit));
}

// Works from the given path alone and neither reads nor edits the settings, so the folder need not
// be a listed workspace.
Task<Result<std::vector<kv::settings::ScanEntryDto>>> workspace_scan(Context c, std::string root) {
    auto scan = [&root] { return kv::settings::scan_workspace(root); };
    co_return co_await c.runtime->run_blocking(base::Work::file, std::move(scan));
}

}  // namespace

void add_settings_commands(CommandTable& table) {
    // The args of an entry stand in the order of the function's parameters after the Context: text
    // goes with std::string and opt_text with std::optional<std::string>. Change both together.
    const CommandEntry entries[] = {
        command("settings_get", S, args(), &settings_get),
        command("collections_root_set", S, args(text("root")), &collections_root_set),
        command("onboarding_use_default", HS, args(), &onboarding_use_default),
        command("workspace_add", S, args(text("name"), opt_text("root")), &workspace_add),
        command("workspace_remove", S, args(text("root")), &workspace_remove),
        command("workspace_rename", S, args(text("root"), text("name")), &workspace_rename),
        command("workspace_select", S, args(text("root")), &workspace_select),
        command("workspace_scan", none, args(text("root")), &workspace_scan),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
