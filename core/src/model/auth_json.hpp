#pragma once
// The declared forms of Auth: one object (or YAML mapping) tagged by "type" ("basic", "bearer",
// "apikey") holding the variant's own keys, `type` first when written, empty texts included; in
// JSON also the array of the tag and the field values. The YAML form takes its texts and the
// location from YAML strings only.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "model/auth.hpp"

template <>
struct kv::base::Enum<kv::model::ApiKeyLocation> {
    static constexpr std::string_view name = "ApiKeyLocation";
    static constexpr std::array<std::pair<std::string_view, kv::model::ApiKeyLocation>, 2> variants{{
        {"header", kv::model::ApiKeyLocation::header},
        {"query", kv::model::ApiKeyLocation::query},
    }};
};

template <>
struct kv::base::Record<kv::model::BasicAuth> {
    using R = kv::model::BasicAuth;
    static constexpr std::string_view name = "Basic";
    static constexpr auto fields = std::make_tuple(
        required_field("username", &R::username),
        required_field("password", &R::password));
};

template <>
struct kv::base::Record<kv::model::BearerAuth> {
    using R = kv::model::BearerAuth;
    static constexpr std::string_view name = "Bearer";
    static constexpr auto fields = std::make_tuple(required_field("token", &R::token));
};

// The variant's members are read after the tag, so in JSON `in` also takes {"query": {}}.
template <>
struct kv::base::Record<kv::model::ApiKeyAuth> {
    using R = kv::model::ApiKeyAuth;
    static constexpr std::string_view name = "ApiKey";
    static constexpr auto fields = std::make_tuple(
        required_field("key", &R::key),
        required_field("value", &R::value),
        required_field("in", &R::in));
};

template <>
struct kv::base::TaggedVariant<kv::model::Auth> {
    static constexpr std::string_view name = "Auth";
    static constexpr std::string_view tag = "type";
    static constexpr std::array<std::string_view, 3> variants{"basic", "bearer", "apikey"};
    static constexpr std::array<std::string_view, 3> variant_names{"Basic", "Bearer", "ApiKey"};
    static constexpr YamlScalars yaml_scalars = YamlScalars::strings_only;
};

namespace kv::model {

KV_DECLARE_JSON_FORMS(Auth);

}  // namespace kv::model
