#pragma once
// The sync commands. Git work runs as process jobs of the runtime, file work as file jobs; only
// the review and the apply take the application's sync lock, after the workspace's sync settings
// were found. The commands that change the settings do their git and credential work first and
// edit the settings last.

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "remote/sync_review.hpp"
#include "settings/sync_config.hpp"

namespace kv::app {

base::Task<base::Result<remote::Preview>> sync_preview(base::Runtime& runtime, AppState& state, std::string root);
base::Task<base::Result<remote::SyncResultDto>> sync_apply(base::Runtime& runtime, AppState& state, std::string root,
                                                           remote::Preview preview, remote::ApplyRequest request);
base::Task<base::Result<remote::SyncStatusDto>> sync_status(base::Runtime& runtime, AppState& state, std::string root);
// The diff text of one synced file; the empty text when both copies are equal.
base::Task<base::Result<std::string>> sync_diff(base::Runtime& runtime, AppState& state, std::string root,
                                                std::string path);
// The credential store is that of the state, unless a secret is given.
base::Task<base::Status> sync_test(base::Runtime& runtime, AppState& state, std::string root,
                                   settings::SyncConfigDto config,
                                   std::optional<std::string> secret, std::optional<std::string> remote_url);
base::Task<base::Result<settings::AppSettings>> sync_configure(base::Runtime& runtime, AppState& state,
                                                               std::string root,
                                                               std::optional<settings::SyncConfigDto> config,
                                                               std::optional<std::string> secret,
                                                               std::optional<std::string> remote_url);
base::Task<base::Result<settings::AppSettings>> workspace_from_remote(base::Runtime& runtime, AppState& state,
                                                                      std::string name, settings::SyncConfigDto config,
                                                                      std::optional<std::string> secret,
                                                                      std::optional<std::string> remote_url);

}  // namespace kv::app
