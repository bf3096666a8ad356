// Commands of collections and requests. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

void add_collection_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("collection_open", HS, args(text("root"))),
        not_built("collection_reload", none, args(text("root"))),
        not_built("collection_create", HS, args(text("root"), text("name"))),
        not_built("collection_delete", S, args(text("root"))),
        not_built("collection_meta_save", none, args(text("root"), record<CollectionMetaArg>("meta"))),
        not_built("request_save", none,
                  args(text("root"), text("requestPath"), record<RequestArg>("request"),
                       opt_record<ExampleListArg>("expectedExamples"))),
        not_built("request_rename", none, args(text("root"), text("requestPath"), text("name"))),
        not_built("request_move", none, args(text("root"), text("from"), text("to"))),
        not_built("request_duplicate", none, args(text("root"), text("requestPath"))),
        not_built("request_delete", none, args(text("root"), text("requestPath"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
