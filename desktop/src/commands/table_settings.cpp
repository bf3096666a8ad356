// Commands of settings, workspaces and updates. One entry per command: name, what it uses,
// the arguments in reading order, and the body; not_built(...) marks a command whose body
// is not built yet.

#include <fmt/format.h>

#include "settings/settings_json.hpp"
#include "app/startup.hpp"
#include "app/updater.hpp"
#include "app/workspace_commands.hpp"
#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "settings/workspace_scan.hpp"
#include "commands/command_spec.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

template <>
struct ReplyForm<std::vector<settings::ScanEntryDto>> {
    static ReplyText write(const std::vector<settings::ScanEntryDto>& entries) {
        return settings::write_scan_entries_reply(entries);
    }
};

using kv::settings::AppSettings;
using base::Result;
using base::Task;

namespace {

// The settings lock is never held across a suspension point: the file work and the writes of
// settings.json run as file jobs, outside it.

Task<Result<settings::AppSettings>> settings_get(Context c) { co_return app::read_settings(*c.state); }

Task<Result<settings::AppSettings>> collections_root_set(Context c, std::string root) {
    co_return co_await app::collections_root_set(*c.runtime, *c.state, std::move(root));
}

Task<Result<settings::AppSettings>> onboarding_use_default(Context c) {
    co_return co_await app::onboarding_use_default(*c.runtime, c.app, *c.state);
}

Task<Result<settings::AppSettings>> workspace_add(Context c, std::string name, std::optional<std::string> root) {
    co_return co_await app::workspace_add(*c.runtime, *c.state, std::move(name), std::move(root));
}

Task<Result<settings::AppSettings>> workspace_remove(Context c, std::string root) {
    co_return co_await app::workspace_remove(*c.runtime, *c.state, std::move(root));
}

Task<Result<settings::AppSettings>> workspace_rename(Context c, std::string root, std::string name) {
    co_return co_await app::workspace_rename(*c.runtime, *c.state, std::move(root), std::move(name));
}

Task<Result<settings::AppSettings>> workspace_select(Context c, std::string root) {
    co_return co_await app::workspace_select(*c.runtime, *c.state, std::move(root));
}

Task<Result<std::vector<kv::settings::ScanEntryDto>>> workspace_scan(Context c, std::string root) {
    auto scan = [&root] { return kv::settings::scan_workspace(root); };
    co_return co_await c.runtime->run_blocking(base::Work::file, std::move(scan));
}

// The UpdateInfoDto, or null.
struct UpdateReply {
    std::optional<app::AvailableUpdate> update;
};

}  // namespace

template <>
struct ReplyForm<UpdateReply> {
    static ReplyText write(const UpdateReply& reply) { return app::update_info_json(reply.update); }
};

namespace {

// The updater's settings, with the data folder that downloads go to.
base::Result<app::UpdaterSettings> updater_for(const Context& c) {
    auto settings = c.app->state().get<app::UpdaterSettings>();
    if (!settings) {
        return base::fail(base::app_error_with_detail("update_error", "could not check for updates", "no updater is configured"));
    }
    app::UpdaterSettings copy = *settings;
    auto data = c.app->app_data_dir();
    if (!data) return base::fail(base::app_error_with_detail("update_error", "could not check for updates", data.error()));
    copy.data_dir = *data;
    return copy;
}

Task<Result<UpdateReply>> update_check(Context c) {
    auto settings = updater_for(c);
    if (!settings) co_return base::fail(std::move(settings.error()));
    auto job = [&settings] { return app::check_for_update(*settings); };
    auto update = co_await c.runtime->run_blocking(base::Work::process, std::move(job));
    if (!update) co_return base::fail(std::move(update.error()));
    co_return UpdateReply{std::move(*update)};
}

Task<Result<std::nullptr_t>> update_install(Context c) {
    auto settings = updater_for(c);
    if (!settings) co_return base::fail(std::move(settings.error()));
    shell::AppHandle app = c.app;
    auto job = [&settings, app]() -> base::Status {
        auto update = app::check_for_update(*settings);
        if (!update) return base::fail(std::move(update.error()));
        if (!*update) return base::fail(base::app_error_new("update_error", "no update is available"));
        auto progress = [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
            app->emit("update:progress", fmt::format("{{\"downloaded\":{},\"total\":{}}}", downloaded,
                                                     total ? fmt::format("{}", *total) : std::string("null")));
        };
        return app::download_and_install(*settings, **update, progress);
    };
    auto installed = co_await c.runtime->run_blocking(base::Work::process, std::move(job));
    if (!installed) co_return base::fail(std::move(installed.error()));
    // Installed: the program restarts (or, headless, ends) without a reply.
    if (settings->restart) settings->restart();
    co_return nullptr;
}

}  // namespace

void add_shell_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        // Settings and workspaces
        command("settings_get", S, args(), &settings_get),
        command("collections_root_set", S, args(text("root")), &collections_root_set),
        command("onboarding_use_default", HS, args(), &onboarding_use_default),
        command("workspace_add", S, args(text("name"), opt_text("root")), &workspace_add),
        command("workspace_remove", S, args(text("root")), &workspace_remove),
        command("workspace_rename", S, args(text("root"), text("name")), &workspace_rename),
        command("workspace_select", S, args(text("root")), &workspace_select),
        command("workspace_scan", none, args(text("root")), &workspace_scan),
        // Updates
        command("update_check", H, args(), &update_check),
        command("update_install", H, args(), &update_install),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
