// Hidden commands for the program's own tests, registered only when KELVANORE_TEST_COMMANDS=1
// is set at start.

#include <chrono>

#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"

namespace kv::commands {

namespace {

// Replies null after the given number of milliseconds, without holding a worker thread.
base::Task<base::Result<std::nullptr_t>> test_sleep(Context c, std::uint64_t ms) {
    co_await c.runtime->sleep_for(std::chrono::milliseconds(ms));
    co_return nullptr;
}

}  // namespace

void add_test_commands(CommandTable& table) { table.add(command("test_sleep", none, args(id("ms")), &test_sleep)); }

}  // namespace kv::commands
