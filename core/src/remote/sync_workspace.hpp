#pragma once
// A workspace's sync settings: the lookup by folder and the normalisation of S3 settings.

#include <filesystem>

#include "base/result.hpp"
#include "settings/settings.hpp"
#include "settings/sync_config.hpp"

namespace kv::remote {

// The sync settings of the first workspace whose root is the folder, compared by its "/"
// components; "sync_not_configured" when there is none or it has no sync settings.
base::Result<settings::SyncConfigDto> workspace_remote(const settings::AppSettings& settings, const std::filesystem::path& folder);
// For "s3": `secretRef` from bucket and access key id, `prefix` without "/" at either end.
void normalize_s3_config(settings::SyncConfigDto& config);

}  // namespace kv::remote
