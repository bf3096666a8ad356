// Commands of settings, workspaces and updates. One entry per command: name, what it uses,
// the arguments in reading order, and the body; not_built(...) marks a command whose body
// is not built yet.

#include "app/settings_json.hpp"
#include "app/startup.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

using app::AppSettings;
using base::Result;
using base::Task;

namespace {

Task<Result<AppSettings>> settings_get(Context c) { co_return app::read_settings(*c.state); }

}  // namespace

void add_shell_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        // Settings and workspaces
        command("settings_get", S, args(), &settings_get),
        not_built("collections_root_set", S, args(text("root"))),
        not_built("onboarding_use_default", HS, args()),
        not_built("workspace_add", S, args(text("name"), opt_text("root"))),
        not_built("workspace_remove", S, args(text("root"))),
        not_built("workspace_rename", S, args(text("root"), text("name"))),
        not_built("workspace_select", S, args(text("root"))),
        not_built("workspace_scan", none, args(text("root"))),
        // Updates
        not_built("update_check", H, args()),
        not_built("update_install", H, args()),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
