/*
 * Looks up the sync settings of a workspace folder and brings S3 settings into one fixed form in
 * place.
 */
#include "remote/sync_workspace.hpp"

#include "base/app_error.hpp"
#include "base/paths.hpp"

namespace kv::remote {

base::Result<settings::SyncConfigDto> workspace_remote(const settings::AppSettings& settings, const std::filesystem::path& folder) {
    const std::vector<std::string> wanted = base::path_components(folder);
    for (const settings::WorkspaceConfig& workspace : settings.workspaces) {
        if (base::path_components(std::filesystem::path(workspace.root)) != wanted) continue;
        // The first matching root decides: without sync settings it ends the search in the error,
        // even if a later entry has the same root.
        if (!workspace.sync) break;
        return *workspace.sync;
    }
    return base::fail(base::app_error_new("sync_not_configured", "this workspace has no remote sync configured"));
}

void normalize_s3_config(settings::SyncConfigDto& config) {
    auto* s3 = std::get_if<settings::S3Remote>(&config.remote);
    if (s3 == nullptr) return;
    s3->secret_ref = "kelvanore/sync/" + s3->bucket + "/" + s3->access_key_id;
    std::string& prefix = s3->prefix;
    const std::size_t first = prefix.find_first_not_of('/');
    if (first == std::string::npos) {
        prefix.clear();
    } else {
        // Slashes inside stay: "//a/b/" has first 2 and last 4, so 3 characters remain, "a/b".
        prefix = prefix.substr(first, prefix.find_last_not_of('/') - first + 1);
    }
}

}  // namespace kv::remote
