#pragma once
// The pattern that every command follows: a declaration of its name, whether it needs the
// application state, its arguments (key and reader type, in reading order) and its body.
// Include this header only where a part of the command table is declared.
//
// The templates here only read the arguments and bind them to the body; the per-call task that
// looks up the state, runs the body, catches what it throws and sends exactly one reply is
// written once, in dispatch.cpp. Each table declares the reply forms of its own results
// (ReplyForm) and the argument forms of its own records.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/json_read.hpp"
#include "base/task.hpp"
#include "shell/shell.hpp"

namespace kv::base {
class Runtime;
}
namespace kv::app {
struct AppState;
}

namespace kv::commands {

// What a body gets besides its arguments.
struct Context {
    shell::AppHandle app;
    // Set for the commands that use the application state; null for the others.
    std::shared_ptr<app::AppState> state;
    base::Runtime* runtime = nullptr;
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

// ---- arguments -------------------------------------------------------------------------------
// Each argument is read by its key from the call's argument object with the reader of its type.
// A failure becomes the call's error text
// "invalid args `{key}` for command `{command}`: {reader's message}".

// An argument: its key and, as the type, its reader.
template <class T>
struct Arg {
    std::string_view key;
};

inline constexpr Arg<std::string> text(std::string_view key) { return {key}; }
inline constexpr Arg<std::optional<std::string>> opt_text(std::string_view key) { return {key}; }
inline constexpr Arg<bool> boolean(std::string_view key) { return {key}; }
inline constexpr Arg<std::uint16_t> port(std::string_view key) { return {key}; }
inline constexpr Arg<std::uint64_t> id(std::string_view key) { return {key}; }
inline constexpr Arg<std::optional<std::uint64_t>> opt_id(std::string_view key) { return {key}; }
template <class T>
inline constexpr Arg<T> record(std::string_view key) {
    return {key};
}
template <class T>
inline constexpr Arg<std::optional<T>> opt_record(std::string_view key) {
    return {key};
}

template <class... A>
std::tuple<Arg<A>...> args(Arg<A>... a) {
    return std::tuple<Arg<A>...>(a...);
}

// The arguments of one call: its payload and the command's name.
class ArgSource {
public:
    ArgSource(const shell::Call& call, std::string_view command) : call_(call), command_(command) {}

    // The member `key`, or null when the payload is no object or has no such member; the error
    // text when the payload is bytes.
    std::expected<const nlohmann::ordered_json*, std::string> member(std::string_view key) const;
    // "command {} missing required key {}", as the argument's error text.
    std::string missing(std::string_view key) const;
    // The argument's error text for a reader's message.
    std::string invalid(std::string_view key, std::string_view message) const;

private:
    const shell::Call& call_;
    std::string_view command_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads one argument. An optional argument takes a missing key and null alike as absent.
template <class T>
std::expected<T, std::string> read_arg(const ArgSource& source, std::string_view key) {
    auto member = source.member(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member == nullptr) {
        if constexpr (is_optional<T>::value) {
            return T{};
        } else {
            return std::unexpected(source.missing(key));
        }
    }
    auto value = base::read_json<T>(**member);
    if (!value) return std::unexpected(source.invalid(key, value.error()));
    return std::move(*value);
}

// The arguments in declared order into `values`; the first that cannot be read gives its error.
template <class... A, std::size_t... I>
std::optional<std::string> read_args(const ArgSource& source, const std::tuple<Arg<A>...>& keys,
                                     std::tuple<std::optional<A>...>& values, std::index_sequence<I...>) {
    std::optional<std::string> error;
    [[maybe_unused]] const auto read_one = [&]<class T>(std::string_view key, std::optional<T>& out) {
        auto value = read_arg<T>(source, key);
        if (!value) {
            error = std::move(value.error());
            return false;
        }
        out.emplace(std::move(*value));
        return true;
    };
    static_cast<void>((read_one(std::get<I>(keys).key, std::get<I>(values)) && ...));
    return error;
}

// ---- replies ---------------------------------------------------------------------------------

// A result as compact JSON text, or the writer's error text.
using ReplyText = std::expected<std::string, std::string>;

// How a body's result of type R becomes its reply: `static ReplyText write(R)`. The tables
// declare the forms of their own results.
template <class R>
struct ReplyForm;

template <>
struct ReplyForm<std::nullptr_t> {
    static ReplyText write(std::nullptr_t) { return std::string("null"); }
};
template <>
struct ReplyForm<bool> {
    static ReplyText write(bool value) { return std::string(value ? "true" : "false"); }
};

// A body's value, kept until the reply is written.
using ReplyValue = std::move_only_function<ReplyText()>;
// What a body's run comes to: the value to reply with, or the body's error.
using BodyTask = base::Task<base::Result<ReplyValue>>;
// A body bound to the arguments of one call.
using BodyCall = std::move_only_function<BodyTask(Context)>;

template <class R>
BodyTask erase_result(base::Task<base::Result<R>> body) {
    base::Result<R> result = co_await std::move(body);
    if (!result) co_return base::fail(std::move(result.error()));
    co_return ReplyValue([value = std::move(*result)]() mutable { return ReplyForm<R>::write(std::move(value)); });
}

// ---- declarations ----------------------------------------------------------------------------

template <class R, class... A>
using Body = base::Task<base::Result<R>> (*)(Context, A...);

template <class R, class... A>
struct CommandSpec {
    std::tuple<Arg<A>...> args;
    Body<R, A...> body;
};

// Reads a call's arguments and binds them to the body, or gives the first argument's error.
using BindArgs = std::expected<BodyCall, std::string> (*)(const void* spec, const ArgSource& source);

// One entry of the command table.
struct CommandEntry {
    std::string_view name;
    Uses uses;
    std::shared_ptr<const void> spec;
    BindArgs bind = nullptr;
};

template <class R, class... A, std::size_t... I>
std::expected<BodyCall, std::string> bind_args(const CommandSpec<R, A...>& spec, const ArgSource& source,
                                               std::index_sequence<I...> order) {
    std::tuple<std::optional<A>...> values;
    if (auto error = read_args(source, spec.args, values, order)) return std::unexpected(std::move(*error));
    return BodyCall([body = spec.body, values = std::move(values)](Context context) mutable {
        return erase_result<R>(body(std::move(context), std::move(*std::get<I>(values))...));
    });
}

template <class R, class... A>
std::expected<BodyCall, std::string> bind_command(const void* spec, const ArgSource& source) {
    return bind_args(*static_cast<const CommandSpec<R, A...>*>(spec), source, std::index_sequence_for<A...>{});
}

// Declares a command.
template <class R, class... A>
CommandEntry command(std::string_view name, Uses uses, std::tuple<Arg<A>...> args, Body<R, A...> body) {
    return CommandEntry{name, uses, std::make_shared<const CommandSpec<R, A...>>(std::move(args), body),
                        &bind_command<R, A...>};
}

}  // namespace kv::commands
