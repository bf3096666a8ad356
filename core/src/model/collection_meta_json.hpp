#pragma once
// The declared forms of a collection's metadata with its mock settings, of environments and of
// the values of variables. Latency and VariableValue are untagged: their variants are tried in
// a fixed order (Fixed before Range, Secret before Plain).

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "model/auth_json.hpp"
#include "model/collection_meta.hpp"
#include "model/request_parts_json.hpp"

// Read from an object only, as one variant of Latency.
template <>
struct kv::base::Record<kv::model::LatencyRange> {
    using R = kv::model::LatencyRange;
    static constexpr std::string_view name = "Range";
    static constexpr auto fields = std::make_tuple(
        required_field("min", &R::min),
        required_field("max", &R::max));
};

// A whole number of milliseconds, else a mapping of `min` and `max`; in YAML the numbers are
// plain integer scalars.
template <>
struct kv::base::UntaggedVariant<kv::model::Latency> {
    static constexpr std::string_view name = "Latency";
    static constexpr std::array<std::size_t, 2> order{0, 1};
};

// Read from an object only, as one variant of VariableValue.
template <>
struct kv::base::Record<kv::model::VariableSecret> {
    using R = kv::model::VariableSecret;
    static constexpr std::string_view name = "Secret";
    static constexpr auto fields = std::make_tuple(required_field("keychain", &R::keychain));
    static constexpr YamlScalars yaml_scalars = YamlScalars::strings_only;
};

// A mapping whose `keychain` is a text, else a text (in YAML a YAML string).
template <>
struct kv::base::UntaggedVariant<kv::model::VariableValue> {
    static constexpr std::string_view name = "VariableValue";
    static constexpr std::array<std::size_t, 2> order{1, 0};
    static constexpr YamlScalars yaml_scalars = YamlScalars::strings_only;
};

// Every part is absent when missing or null, and left out when absent; even the empty JSON
// array reads.
template <>
struct kv::base::Record<kv::model::MockRules> {
    using R = kv::model::MockRules;
    static constexpr std::string_view name = "MockRules";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("latency_ms", &R::latency_ms).omit_when_empty(),
        defaulted_field("chaos", &R::chaos).omit_when_empty(),
        defaulted_field("upstream", &R::upstream).omit_when_empty());
};

// name, notes (when not empty), variables, auth or null, mock (when a part is set), openapi_url
// (when present), script (unless script_is_empty).
template <>
struct kv::base::Record<kv::model::CollectionMeta> {
    using R = kv::model::CollectionMeta;
    static constexpr std::string_view name = "CollectionMeta";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("notes", &R::notes).omit_when_empty(),
        defaulted_field("variables", &R::variables),
        defaulted_field("auth", &R::auth),
        defaulted_field("mock", &R::mock).omit_when_empty(),
        defaulted_field("openapi_url", &R::openapi_url).omit_when_empty(),
        defaulted_field("script", &R::script).omit_when(kv::model::script_is_empty));
};

template <>
struct kv::base::Record<kv::model::Environment> {
    using R = kv::model::Environment;
    static constexpr std::string_view name = "Environment";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("variables", &R::variables));
};

namespace kv::model {

KV_DECLARE_JSON_FORMS(Latency);
KV_DECLARE_JSON_FORMS(VariableValue);
KV_DECLARE_JSON_FORMS(MockRules);
KV_DECLARE_JSON_FORMS(CollectionMeta);
KV_DECLARE_JSON_FORMS(Environment);

}  // namespace kv::model
