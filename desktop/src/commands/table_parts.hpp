#pragma once
// The parts of the command table, one per owning area; make_command_table adds them in order.

#include "commands/dispatch.hpp"

namespace kv::commands {

void add_settings_commands(CommandTable& table);
void add_update_commands(CommandTable& table);
void add_collection_commands(CommandTable& table);
void add_vars_commands(CommandTable& table);
void add_http_commands(CommandTable& table);
void add_import_commands(CommandTable& table);
void add_mock_commands(CommandTable& table);
void add_sync_commands(CommandTable& table);
// Hidden commands for the program's own tests.
void add_test_commands(CommandTable& table);

}  // namespace kv::commands
