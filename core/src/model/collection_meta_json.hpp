#pragma once
// The JSON forms of a collection's metadata with its mock settings, of environments, of variable
// values and of the variables map. Latency and VariableValue are untagged: their variants are
// tried in a fixed order (Fixed before Range, Secret before Plain).

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "model/auth_json.hpp"
#include "model/collection_meta.hpp"
#include "model/request_parts_json.hpp"

// Read from an object only, as one variant of Latency.
template <>
struct kv::base::JsonRecord<kv::model::LatencyRange> {
    using R = kv::model::LatencyRange;
    static constexpr std::string_view name = "Range";
    static constexpr auto fields = std::make_tuple(
        required_field("min", &R::min),
        required_field("max", &R::max));
};

// A whole number of milliseconds, else an object of `min` and `max`.
template <>
struct kv::base::JsonReader<kv::model::Latency> {
    static ReadResult<kv::model::Latency> read(const NodeView& v);
};

// Read from an object only, as one variant of VariableValue.
template <>
struct kv::base::JsonRecord<kv::model::VariableSecret> {
    using R = kv::model::VariableSecret;
    static constexpr std::string_view name = "Secret";
    static constexpr auto fields = std::make_tuple(required_field("keychain", &R::keychain));
};

// An object whose `keychain` is a text, else a text.
template <>
struct kv::base::JsonReader<kv::model::VariableValue> {
    static ReadResult<kv::model::VariableValue> read(const NodeView& v);
};

// Every part is absent when missing or null; even the empty array reads.
template <>
struct kv::base::JsonRecord<kv::model::MockRules> {
    using R = kv::model::MockRules;
    static constexpr std::string_view name = "MockRules";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("latency_ms", &R::latency_ms),
        defaulted_field("chaos", &R::chaos),
        defaulted_field("upstream", &R::upstream));
};

template <>
struct kv::base::JsonRecord<kv::model::CollectionMeta> {
    using R = kv::model::CollectionMeta;
    static constexpr std::string_view name = "CollectionMeta";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("notes", &R::notes),
        defaulted_field("variables", &R::variables),
        defaulted_field("auth", &R::auth),
        defaulted_field("mock", &R::mock),
        defaulted_field("openapi_url", &R::openapi_url),
        defaulted_field("script", &R::script));
};

template <>
struct kv::base::JsonRecord<kv::model::Environment> {
    using R = kv::model::Environment;
    static constexpr std::string_view name = "Environment";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("variables", &R::variables));
};

namespace kv::model {

std::expected<CollectionMeta, std::string> collection_meta_from_value(const nlohmann::json& value);
std::expected<MockRules, std::string> mock_rules_from_value(const nlohmann::json& value);
std::expected<Latency, std::string> latency_from_value(const nlohmann::json& value);
std::expected<VariableValue, std::string> variable_value_from_value(const nlohmann::json& value);
std::expected<VariableMap, std::string> variables_from_value(const nlohmann::json& value);
std::expected<Environment, std::string> environment_from_value(const nlohmann::json& value);
std::expected<std::vector<Environment>, std::string> environment_list_from_value(const nlohmann::json& value);

// A bare integer, or {"min", "max"}.
void write_json(base::JsonWriter& w, const Latency& latency);
// latency_ms, chaos, upstream, each left out when absent.
void write_json(base::JsonWriter& w, const MockRules& rules);
// A text, or {"keychain": account}.
void write_json(base::JsonWriter& w, const VariableValue& value);
// The meta object: name, notes (when not empty), variables, auth or null, mock (when a part is
// set), openapi_url (when present), script (unless script_is_empty).
void write_json(base::JsonWriter& w, const CollectionMeta& meta);
// name, then variables.
void write_json(base::JsonWriter& w, const Environment& environment);
// The key "variables" and the map in name order ({} when empty).
void write_variables_field_json(base::JsonWriter& w, const VariableMap& variables);
// The key "environments" and the list ([] when empty).
void write_environments_field_json(base::JsonWriter& w, const std::vector<Environment>& environments);

}  // namespace kv::model
