#pragma once
// Command arguments: each is read by its key from the call's argument object with the reader
// of its type. A failure becomes the call's error text
// "invalid args `{key}` for command `{command}`: {reader's message}".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "base/json_read.hpp"
#include "base/value.hpp"
#include "model/model_json.hpp"
#include "remote/sync_config.hpp"
#include "shell/call.hpp"

namespace kv::commands {

// An argument: its key and, as the type, its reader.
template <class T>
struct Arg {
    std::string_view key;
};

// ---- Arguments whose record readers come with their owners ------------------------------
// Until then each of these is read as any JSON value (a missing required key still fails).
// When an owner brings its reader, change the alias to the record type.
using CookieInputArg = base::Value;      // CookieInput
using RecordingDraftListArg = base::Value;  // list of RecordingDraft
using PreviewArg = base::Value;          // Preview
using ApplyRequestArg = base::Value;     // ApplyRequest
using MockModeArg = base::Value;         // MockMode
// -----------------------------------------------------------------------------------------

using RequestArg = model::Request;
using ExampleListArg = std::vector<model::Example>;
using CollectionMetaArg = model::CollectionMeta;
using EnvironmentArg = model::Environment;
// `globals`: variable names to VariableValue; `runtime`: variable names to text.
using GlobalsArg = model::VariableMap;
using RuntimeArg = std::map<std::string, std::string>;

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

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads one argument. An optional argument takes a missing key and null alike as absent.
template <class T>
std::expected<T, std::string> read_arg(const shell::Payload& payload, std::string_view command, std::string_view key) {
    if (std::holds_alternative<shell::RawPayload>(payload)) {
        return std::unexpected(invalid_args_text(key, command, bytes_payload_text(command, key)));
    }
    const nlohmann::json& object = std::get<nlohmann::json>(payload);
    const auto member = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || member == object.end()) {
        if constexpr (is_optional<T>::value) {
            return T{};
        } else {
            return std::unexpected(invalid_args_text(key, command, missing_key_text(command, key)));
        }
    }
    auto value = base::read_json<T>(*member);
    if (!value) return std::unexpected(invalid_args_text(key, command, value.error()));
    return std::move(*value);
}

}  // namespace kv::commands
