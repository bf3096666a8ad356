/*
 * Converts sync settings between JSON and their C++ types. Reading is left to the base JSON
 * readers, with failures handed back as text; writing is spelled out member by member, so that the
 * remote's members land in the same object as "auto", with "kind" telling the remotes apart.
 */
#include "remote/sync_config_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::remote {

std::expected<SyncConfigDto, std::string> sync_config_from_value(const nlohmann::json& value) {
    return base::read_json<SyncConfigDto>(value);
}

std::expected<RemoteConfig, std::string> remote_config_from_members(const nlohmann::json& members) {
    auto r = base::read_node<RemoteConfig>(base::NodeView::of(members).as_content());
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::expected<AutoMode, std::string> auto_mode_from_name(std::string_view name) {
    return base::json_enum_from_name<AutoMode>(name);
}

std::expected<AutoMode, std::string> deserialize_auto_mode(const nlohmann::json& value) {
    return base::read_json<AutoMode>(value);
}

// Writes bare members, so the caller must already have an object open on `w`, as write_json does.
void write_remote_config_json(base::JsonWriter& w, const RemoteConfig& remote) {
    if (std::holds_alternative<GitRemote>(remote)) {
        w.member("kind", "git");
        return;
    }
    // std::get throws unless an S3Remote is held, so a further kind of remote needs its own branch
    // before this line.
    const S3Remote& s3 = std::get<S3Remote>(remote);
    w.member("kind", "s3");
    w.member("endpoint", s3.endpoint);
    w.member("region", s3.region);
    w.member("bucket", s3.bucket);
    w.member("prefix", s3.prefix);
    w.member("accessKeyId", s3.access_key_id);
    w.member("secretRef", s3.secret_ref);
    w.member("pathStyle", s3.path_style);
}

void write_json(base::JsonWriter& w, const SyncConfigDto& sync) {
    w.begin_object();
    w.member("auto", sync.auto_mode);
    write_remote_config_json(w, sync.remote);
    w.end_object();
}

}  // namespace kv::remote
