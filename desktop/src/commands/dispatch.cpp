#include "commands/dispatch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/app_error_json.hpp"
#include "base/system.hpp"
#include "commands/command_spec.hpp"
#include "shell/call.hpp"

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

std::string state_not_managed_text(std::string_view command) {
    return fmt::format(
        "state not managed for field `state` on command `{}`. Register the application state with the shell "
        "before using this command",
        command);
}

// "command {} failed unexpectedly: {}": a body that threw, which is a fault of the program.
std::string unexpected_failure_text(std::string_view command, std::string_view what) {
    return fmt::format("command {} failed unexpectedly: {}", command, what);
}

// The error reply of a body's AppError: the object {"code", "detail", "message"} ("detail"
// null when absent), or the conversion error's text as a JSON string.
std::string error_reply_text(const base::AppError& error) {
    try {
        return base::app_error_to_value(error).dump();
    } catch (const nlohmann::json::exception& e) {
        return nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// Replies from this size on are followed by returning freed memory to the system.
constexpr std::size_t large_reply_bytes = std::size_t{1} << 20;

// The task of one call: looks up the state, reads the arguments, runs the body and sends
// exactly one reply. The entry is a copy, so the declaration outlives the call.
base::Task<void> run_command(shell::Call call, CommandEntry entry, base::Runtime* runtime) {
    Context context{call.app, nullptr, runtime};
    if (entry.uses.state) {
        context.state = call.app ? call.app->state().template get<app::AppState>() : nullptr;
        if (!context.state) {
            call.reply.error_text(state_not_managed_text(entry.name));
            co_return;
        }
    }

    const bool ends_after_reply = context.state && context.state->ends_after_one_reply;

    // The arguments in declared order; the first that cannot be read is the reply.
    std::expected<BodyCall, std::string> body = entry.bind(entry.spec.get(), ArgSource(call, entry.name));
    if (!body) {
        call.reply.error_text(body.error());
        co_return;
    }

    std::optional<base::Result<ReplyValue>> result;
    std::string failure;
    try {
        result.emplace(co_await (*body)(std::move(context)));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = base::unknown_exception_text;
    }
    if (!result) {
        call.reply.error_text(unexpected_failure_text(entry.name, failure));
        co_return;
    }
    if (!*result) {
        call.reply.error(error_reply_text(result->error()));
        co_return;
    }
    ReplyText text = (**result)();
    const bool large = text && text->size() >= large_reply_bytes;
    if (text) {
        call.reply.ok(std::move(*text));
    } else {
        call.reply.error_text(text.error());
    }
    // A large reply leaves a large record behind (a collection of thousands of requests): it is
    // freed and the memory given back to the system once the reply is on its way, on the file
    // pool, so that neither the reply nor an io thread waits for it (freeing the record of
    // 100,000 requests alone takes a fifth of a second). A process that ends with this reply
    // frees the record but leaves the memory to its end, which gives it back whole: the trim
    // costs system time and gains nothing there (bench_collection_open --outside only, 10,000
    // requests, taskset -c 0,1, load 26 to 31, three rounds: system ms medians 235, 241 and 199
    // with it, 205, 239 and 184 without).
    if (large) {
        // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
        auto release = [record = std::move(result), ends_after_reply]() mutable {
            record.reset();
            if (!ends_after_reply) base::release_free_memory();
        };
        co_await runtime->run_blocking(base::Work::file, std::move(release));
    }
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

// The top of every call's task: an exception that escapes the command's own handling is
// answered as an unexpected failure, then raised again for the runtime to report.
base::Task<void> answer_failures(base::Task<void> task, shell::Responder reply, std::string command) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reply.error_text(unexpected_failure_text(command, e.what()));
        throw;
    } catch (...) {
        reply.error_text(unexpected_failure_text(command, base::unknown_exception_text));
        throw;
    }
}

}  // namespace

bool dispatch_command(base::Runtime& runtime, const CommandTable& table, shell::Call& call) {
    const CommandEntry* entry = table.find(call.command);
    if (entry == nullptr) return false;
    shell::Responder reply = call.reply;
    std::string command = call.command;
    base::Task<void> task = run_command(std::move(call), *entry, &runtime);
    runtime.spawn(answer_failures(std::move(task), std::move(reply), std::move(command)));
    return true;
}

std::expected<const nlohmann::ordered_json*, std::string> ArgSource::member(std::string_view key) const {
    if (std::holds_alternative<shell::RawPayload>(call_.payload)) {
        return std::unexpected(invalid_args_text(key, command_, bytes_payload_text(command_, key)));
    }
    const nlohmann::ordered_json& object = std::get<nlohmann::ordered_json>(call_.payload);
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end()) return nullptr;
    return &*found;
}

std::string ArgSource::missing(std::string_view key) const {
    return invalid_args_text(key, command_, missing_key_text(command_, key));
}

std::string ArgSource::invalid(std::string_view key, std::string_view message) const {
    return invalid_args_text(key, command_, message);
}

}  // namespace kv::commands
