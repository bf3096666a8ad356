#include "commands/dispatch.hpp"

#include <string>

#include "commands/command_spec.hpp"

namespace kv::commands {

struct CommandTable::Entries {
    std::unordered_map<std::string_view, CommandEntry> by_name;
};

CommandTable::CommandTable() : entries_(std::make_unique<Entries>()) {}
CommandTable::~CommandTable() = default;
CommandTable::CommandTable(CommandTable&&) noexcept = default;
CommandTable& CommandTable::operator=(CommandTable&&) noexcept = default;

void CommandTable::add(CommandEntry entry) {
    const std::string_view name = entry.name;
    entries_->by_name.insert_or_assign(name, std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = entries_->by_name.find(name);
    return it == entries_->by_name.end() ? nullptr : &it->second;
}

std::size_t CommandTable::size() const { return entries_->by_name.size(); }

namespace {

// The top of every call's task: an exception that escapes the command's own handling is
// answered as an unexpected failure, then raised again for the runtime to report.
base::Task<void> answer_failures(base::Task<void> task, shell::Responder reply, std::string command) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reply.error_text(unexpected_failure_text(command, e.what()));
        throw;
    } catch (...) {
        reply.error_text(unexpected_failure_text(command, "unknown exception"));
        throw;
    }
}

}  // namespace

bool dispatch_command(base::Runtime& runtime, const CommandTable& table, shell::Call& call) {
    const CommandEntry* entry = table.find(call.command);
    if (entry == nullptr) return false;
    shell::Responder reply = call.reply;
    std::string command = call.command;
    base::Task<void> task = entry->start(std::move(call), runtime);
    runtime.spawn(answer_failures(std::move(task), std::move(reply), std::move(command)));
    return true;
}

std::string state_not_managed_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. Register the application state with the shell "
        "before using this command",
        command);
}

std::string unexpected_failure_text(std::string_view command, std::string_view what) {
    return fmt::format("command {} failed unexpectedly: {}", command, what);
}

base::AppError not_built_error(std::string_view command) {
    return base::app_error_from_string("not_built", fmt::format("command {} is not built yet", command));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

}  // namespace kv::commands
