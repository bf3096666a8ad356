#pragma once
// The sync settings of a workspace: the automatic mode and the remote (git or an S3 bucket).

#include <string>
#include <variant>

namespace kv::settings {

enum class AutoMode { off, check, pull };

struct GitRemote {
    bool operator==(const GitRemote&) const = default;
};

struct S3Remote {
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string prefix;
    std::string access_key_id;
    std::string secret_ref;
    bool path_style = false;

    bool operator==(const S3Remote&) const = default;
};

using RemoteConfig = std::variant<GitRemote, S3Remote>;

struct SyncConfigDto {
    AutoMode auto_mode = AutoMode::off;
    RemoteConfig remote;

    bool operator==(const SyncConfigDto&) const = default;
};

}  // namespace kv::settings
