/*
 * Plain value types that compare member by member through the defaulted operators. AppSettings
 * owns its lists by value, so a copy shares nothing with its source.
 */
#pragma once
// The records of settings.json: AppSettings with its workspaces and TLS profiles.

#include <optional>
#include <string>
#include <vector>

#include "settings/sync_config.hpp"

namespace kv::settings {

struct WorkspaceConfig {
    std::string name;
    std::string root;
    std::optional<SyncConfigDto> sync;

    bool operator==(const WorkspaceConfig&) const = default;
};

struct TlsProfile {
    std::string domain;
    std::string certificate_path;
    std::string private_key_path;
    std::optional<std::string> root_ca_path;

    bool operator==(const TlsProfile&) const = default;
};

struct AppSettings {
    std::string collections_root;
    // Names the active workspace by its root text, which repair_workspaces matches exactly against
    // the list's roots.
    std::string active_workspace_root;
    std::vector<WorkspaceConfig> workspaces;
    std::vector<TlsProfile> tls_profiles;
    bool onboarding_complete = false;

    bool operator==(const AppSettings&) const = default;
};

}  // namespace kv::settings
