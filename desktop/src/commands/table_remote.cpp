// Commands of remote sync. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include "remote/sync_config_json.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

using remote::SyncConfigDto;

// Read as any JSON value until sync brings the readers of Preview and ApplyRequest (any JSON
// value still fails on a missing required key).
using PreviewArg = base::Value;
using ApplyRequestArg = base::Value;

void add_remote_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("sync_status", S, args(text("root"))),
        not_built("sync_preview", S, args(text("root"))),
        not_built("sync_apply", S,
                  args(text("root"), record<PreviewArg>("preview"), record<ApplyRequestArg>("request"))),
        not_built("sync_diff", S, args(text("root"), text("path"))),
        not_built("sync_configure", S,
                  args(text("root"), opt_record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
        not_built("sync_test", none,
                  args(text("root"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
        not_built("workspace_from_remote", S,
                  args(text("name"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
