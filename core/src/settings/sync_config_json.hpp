#pragma once
// The JSON form of a workspace's sync settings: one object holding `auto` and, flat beside it,
// the remote's members chosen by `kind` (written `auto`, `kind`, then every member of the
// remote; the writer's style gives the compact or two-space form).

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "settings/sync_config.hpp"

template <>
struct kv::base::Enum<kv::settings::AutoMode> {
    static constexpr std::string_view name = "AutoMode";
    static constexpr std::array<std::pair<std::string_view, kv::settings::AutoMode>, 3> variants{{
        {"off", kv::settings::AutoMode::off},
        {"check", kv::settings::AutoMode::check},
        {"pull", kv::settings::AutoMode::pull},
    }};
};

template <>
struct kv::base::Record<kv::settings::GitRemote> {
    static constexpr std::string_view name = "GitRemote";
    static constexpr auto fields = std::tuple<>();
};

template <>
struct kv::base::Record<kv::settings::S3Remote> {
    using R = kv::settings::S3Remote;
    static constexpr std::string_view name = "S3Remote";
    static constexpr auto fields = std::make_tuple(
        required_field("endpoint", &R::endpoint),
        required_field("region", &R::region),
        required_field("bucket", &R::bucket),
        required_field("prefix", &R::prefix),
        required_field("accessKeyId", &R::access_key_id),
        defaulted_field("secretRef", &R::secret_ref),
        defaulted_field("pathStyle", &R::path_style));
};

template <>
struct kv::base::TaggedVariant<kv::settings::RemoteConfig> {
    static constexpr std::string_view name = "RemoteConfig";
    static constexpr std::string_view tag = "kind";
    static constexpr std::array<std::string_view, 2> variants{"git", "s3"};
    static constexpr std::array<std::string_view, 2> variant_names{"Git", "S3"};
};

// Read from an object only: `auto` as it is met, every other member set aside for the remote.
template <>
struct kv::base::Record<kv::settings::SyncConfigDto> {
    using R = kv::settings::SyncConfigDto;
    static constexpr std::string_view name = "SyncConfigDto";
    static constexpr auto fields = std::make_tuple(
        required_field("auto", &R::auto_mode),
        flattened_field(&R::remote));
};

namespace kv::settings {

std::expected<SyncConfigDto, std::string> sync_config_from_value(const nlohmann::json& value);
// Reads the remote from the members that the sync reader set aside (an object of them).
std::expected<RemoteConfig, std::string> remote_config_from_members(const nlohmann::json& members);
std::expected<AutoMode, std::string> auto_mode_from_name(std::string_view name);
// A string naming the mode, or an object of one member whose key names it and whose value is null.
std::expected<AutoMode, std::string> deserialize_auto_mode(const nlohmann::json& value);

KV_DECLARE_JSON_FORMS(SyncConfigDto);

}  // namespace kv::settings
