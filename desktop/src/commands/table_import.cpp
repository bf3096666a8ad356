// Commands of import and export. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

void add_import_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("workspace_import", S, args(text("sourcePath"))),
        not_built("workspace_export", S, args(text("root"), text("destination"))),
        not_built("collection_export", none, args(text("root"), text("destination"))),
        not_built("collection_export_docs", none, args(text("root"), text("destination"), text("format"))),
        not_built("collection_sync_openapi", none, args(text("root"))),
        not_built("request_import", none, args(text("source"))),
        not_built("import_file", HS, args(text("sourcePath"), text("root"))),
        not_built("import_source", HS, args(text("source"), text("root"))),
        not_built("import_url", HS, args(text("url"), text("root"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
