/*
 * Passes parsed JSON to the generic readers of base, which follow the tables declared in the
 * header, and returns failures as text.
 */
#include "settings/sync_config_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::settings {

KV_DEFINE_JSON_FORMS(SyncConfigDto)

std::expected<SyncConfigDto, std::string> sync_config_from_value(const nlohmann::json& value) {
    return base::read_json<SyncConfigDto>(value);
}

std::expected<RemoteConfig, std::string> remote_config_from_members(const nlohmann::json& members) {
    auto r = base::read_node<RemoteConfig>(base::NodeView::of(members).as_content());
    // The node reader's error is a structure, so only its message goes on, matching the other
    // readers' string errors.
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::expected<AutoMode, std::string> auto_mode_from_name(std::string_view name) {
    return base::enum_from_name<AutoMode>(name);
}

std::expected<AutoMode, std::string> deserialize_auto_mode(const nlohmann::json& value) {
    return base::read_json<AutoMode>(value);
}

}  // namespace kv::settings
