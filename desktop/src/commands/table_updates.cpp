// Commands of the program's updates. One entry per command: name, what it uses, the arguments in
// reading order, and the body. The check and the download run as process jobs of the runtime.

#include <fmt/format.h>

#include "app/updater.hpp"
#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

using base::Result;
using base::Task;

namespace {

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
        return base::fail(app::update_error("no updater is configured"));
    }
    app::UpdaterSettings copy = *settings;
    auto data = c.app->app_data_dir();
    if (!data) return base::fail(app::update_error(data.error()));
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

void add_update_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("update_check", H, args(), &update_check),
        command("update_install", H, args(), &update_install),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
