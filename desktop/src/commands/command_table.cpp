// The command table, assembled from one part per owning area (table_*.cpp). Each part declares
// its commands with command(...).

#include "commands/dispatch.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

CommandTable make_command_table(bool test_commands) {
    CommandTable table;
    add_settings_commands(table);
    add_update_commands(table);
    add_collection_commands(table);
    add_vars_commands(table);
    add_http_commands(table);
    add_import_commands(table);
    add_mock_commands(table);
    add_sync_commands(table);
    if (test_commands) add_test_commands(table);
    return table;
}

}  // namespace kv::commands
