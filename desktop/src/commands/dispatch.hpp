#pragma once
// The command dispatcher: the shell's command handler.

#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/runtime.hpp"
#include "shell/call.hpp"

namespace kv::commands {

struct CommandEntry;

// The commands by name.
class CommandTable {
public:
    CommandTable();
    ~CommandTable();
    CommandTable(CommandTable&&) noexcept;
    CommandTable& operator=(CommandTable&&) noexcept;

    void add(CommandEntry entry);
    const CommandEntry* find(std::string_view name) const;
    std::size_t size() const;

private:
    struct Entries;
    std::unique_ptr<Entries> entries_;
};

// The 55 commands of the front end; with test_commands also the hidden commands that the
// program's own tests use (switched on by KELVANORE_TEST_COMMANDS=1).
CommandTable make_command_table(bool test_commands);

// Takes the call over when its name is in the table (exact, case-sensitive): starts one task
// for it on the runtime, keeps no handle, and returns true at once. Returns false otherwise,
// leaving the call to the shell.
bool dispatch_command(base::Runtime& runtime, const CommandTable& table, shell::Call& call);

}  // namespace kv::commands
