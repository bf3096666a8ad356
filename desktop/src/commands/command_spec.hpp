#pragma once
// The pattern that every command follows: a declaration of its name, whether it needs the
// application state, its arguments (key and reader type, in reading order) and its body.
// run_command is the per-call task: it reads the arguments, runs the body and sends exactly
// one reply. Include this header only where the command table is declared.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "commands/args.hpp"
#include "commands/reply.hpp"
#include "shell/call.hpp"
#include "shell/shell.hpp"

namespace kv::commands {

// What a body gets besides its arguments.
struct Context {
    shell::AppHandle app;
    // Set for the commands that use the application state; null for the others.
    std::shared_ptr<app::AppState> state;
    base::Runtime* runtime = nullptr;
    std::string_view command;
};

// Which of the application handle (H) and the state (S) a command uses. The handle is always
// at hand; the state is looked up, and a call fails when it is not registered.
struct Uses {
    bool app = false;
    bool state = false;
};
inline constexpr Uses none{false, false};
inline constexpr Uses H{true, false};
inline constexpr Uses S{false, true};
inline constexpr Uses HS{true, true};

template <class R, class... A>
using Body = base::Task<base::Result<R>> (*)(Context, A...);

template <class R, class... A>
struct CommandSpec {
    std::string_view name;
    Uses uses;
    std::tuple<Arg<A>...> args;
    Body<R, A...> body;
};

// One entry of the command table.
struct CommandEntry {
    std::string_view name;
    std::function<base::Task<void>(shell::Call, base::Runtime&)> start;
};

std::string state_not_managed_text(std::string_view command);
// "command {} failed unexpectedly: {}": a body that threw, which is a fault of the program.
std::string unexpected_failure_text(std::string_view command, std::string_view what);

template <class T>
bool read_into(const shell::Payload& payload, std::string_view command, std::string_view key, std::optional<T>& out,
               std::string& error) {
    auto value = read_arg<T>(payload, command, key);
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    out.emplace(std::move(*value));
    return true;
}

template <class R, class... A, std::size_t... I>
base::Task<void> run_command(shell::Call call, std::shared_ptr<const CommandSpec<R, A...>> spec,
                             base::Runtime* runtime, std::index_sequence<I...>) {
    Context context{call.app, nullptr, runtime, spec->name};
    if (spec->uses.state) {
        context.state = call.app ? call.app->state().template get<app::AppState>() : nullptr;
        if (!context.state) {
            call.reply.error_text(state_not_managed_text(spec->name));
            co_return;
        }
    }

    // The arguments in declared order; the first that cannot be read is the reply.
    std::tuple<std::optional<A>...> values;
    std::string error;
    const bool read = (read_into<A>(call.payload, spec->name, std::get<I>(spec->args).key, std::get<I>(values), error) &&
                       ...);
    if (!read) {
        call.reply.error_text(error);
        co_return;
    }

    std::optional<base::Result<R>> result;
    std::string failure;
    try {
        result.emplace(co_await spec->body(std::move(context), std::move(*std::get<I>(values))...));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!result) {
        call.reply.error_text(unexpected_failure_text(spec->name, failure));
        co_return;
    }
    if (!*result) {
        call.reply.error(error_reply_text(result->error()));
        co_return;
    }
    ReplyText text = write_reply(std::move(**result));
    if (text) {
        call.reply.ok(std::move(*text));
    } else {
        call.reply.error_text(text.error());
    }
}

// Declares a command whose body is built.
template <class R, class... A>
CommandEntry command(std::string_view name, Uses uses, std::tuple<Arg<A>...> args, Body<R, A...> body) {
    auto spec = std::make_shared<const CommandSpec<R, A...>>(CommandSpec<R, A...>{name, uses, std::move(args), body});
    return CommandEntry{name, [spec](shell::Call call, base::Runtime& runtime) {
                            return run_command<R, A...>(std::move(call), spec, &runtime,
                                                        std::index_sequence_for<A...>{});
                        }};
}

// "not_built" "command {} is not built yet": the reply of a command whose owner is not built.
base::AppError not_built_error(std::string_view command);

template <class... A>
base::Task<base::Result<std::nullptr_t>> not_built_body(Context context, A...) {
    co_return base::fail(not_built_error(context.command));
}

// Declares a command whose body is not built yet. Its arguments are still read, so a call
// with bad arguments already gets the reply it will always get.
template <class... A>
CommandEntry not_built(std::string_view name, Uses uses, std::tuple<Arg<A>...> args) {
    return command<std::nullptr_t, A...>(name, uses, std::move(args), &not_built_body<A...>);
}

template <class... A>
std::tuple<Arg<A>...> args(Arg<A>... a) {
    return std::tuple<Arg<A>...>(a...);
}

}  // namespace kv::commands
