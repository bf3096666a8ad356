// Commands of environments and secrets. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "model/model_json.hpp"

namespace kv::commands {

using EnvironmentArg = model::Environment;

void add_vars_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("environment_save", none,
                  args(text("root"), opt_text("previousName"), record<EnvironmentArg>("environment"))),
        not_built("environment_delete", none, args(text("root"), text("name"))),
        not_built("environment_import", none, args(text("root"), text("sourcePath"))),
        not_built("secret_set", none, args(text("key"), text("value"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
