#include "app/sync_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/startup.hpp"
#include "app/workspace_commands.hpp"
#include "base/app_error.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "model/naming.hpp"
#include "remote/git_command.hpp"
#include "remote/git_sync.hpp"
#include "remote/s3_client.hpp"
#include "remote/s3_sync.hpp"
#include "remote/sync_diff.hpp"
#include "remote/sync_workspace.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::app {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Status;
using base::Task;
using base::Work;
using remote::SyncConfigDto;

namespace {

bool is_s3(const SyncConfigDto& config) { return std::holds_alternative<remote::S3Remote>(config.remote); }

Task<Result<fs::path>> existing_dir(base::Runtime& runtime, const std::string& root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    co_return co_await runtime.run_blocking(Work::file, std::move(check));
}

// The folder and the sync settings of a workspace.
struct Workspace {
    fs::path root;
    SyncConfigDto config;
};
Task<Result<Workspace>> synced_workspace(base::Runtime& runtime, AppState& state, const std::string& root) {
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    auto config = remote::workspace_remote(read_settings(state), *folder);
    if (!config) co_return fail(std::move(config.error()));
    co_return Workspace{std::move(*folder), std::move(*config)};
}

std::optional<std::string> trimmed_url(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    std::string trimmed(base::trim_unicode_space(*url));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Status not_a_synced_path(std::string_view) { return fail(base::app_error_new("invalid_path", "not a synced file")); }

// Every path that the page sent, in the order the page's lists hold them.
Status check_paths(const remote::Preview& preview, const remote::ApplyRequest& request) {
    for (const auto& c : preview.incoming) {
        if (!remote::is_synced_path(c.path)) return not_a_synced_path(c.path);
    }
    for (const auto& c : preview.outgoing) {
        if (!remote::is_synced_path(c.path)) return not_a_synced_path(c.path);
    }
    for (const auto& c : preview.conflicts) {
        if (!remote::is_synced_path(c.path)) return not_a_synced_path(c.path);
    }
    for (const std::string& p : request.exclude) {
        if (!remote::is_synced_path(p)) return not_a_synced_path(p);
    }
    for (const auto& d : request.decisions) {
        if (!remote::is_synced_path(d.path)) return not_a_synced_path(d.path);
    }
    return {};
}

}  // namespace

Task<Result<remote::Preview>> sync_preview(base::Runtime& runtime, AppState& state, std::string root) {
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    base::AsyncMutex::Guard guard = co_await state.sync_lock.lock();
    if (is_s3(workspace->config)) {
        auto review = [&workspace, secrets = state.sync_secrets] {
            return remote::s3_review(workspace->root, workspace->config.remote, *secrets);
        };
        co_return co_await runtime.run_blocking(Work::process, std::move(review));
    }
    auto review = [&workspace] { return remote::git_review(workspace->root); };
    co_return co_await runtime.run_blocking(Work::process, std::move(review));
}

Task<Result<remote::SyncResultDto>> sync_apply(base::Runtime& runtime, AppState& state, std::string root,
                                               remote::Preview preview, remote::ApplyRequest request) {
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    base::AsyncMutex::Guard guard = co_await state.sync_lock.lock();
    if (auto checked = check_paths(preview, request); !checked) co_return fail(std::move(checked.error()));
    if (is_s3(workspace->config)) {
        auto apply = [&, secrets = state.sync_secrets] {
            return remote::s3_apply(workspace->root, workspace->config.remote, *secrets, preview, request);
        };
        co_return co_await runtime.run_blocking(Work::process, std::move(apply));
    }
    auto apply = [&] { return remote::git_apply(workspace->root, preview, request); };
    co_return co_await runtime.run_blocking(Work::process, std::move(apply));
}

Task<Result<remote::SyncStatusDto>> sync_status(base::Runtime& runtime, AppState& state, std::string root) {
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    if (is_s3(workspace->config)) {
        auto status = [&workspace] { return remote::s3_sync_status(workspace->root); };
        co_return co_await runtime.run_blocking(Work::file, std::move(status));
    }
    auto status = [&workspace] { return remote::git_sync_status(workspace->root); };
    co_return co_await runtime.run_blocking(Work::process, std::move(status));
}

Task<Result<std::string>> sync_diff(base::Runtime& runtime, AppState& state, std::string root, std::string path) {
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    if (!remote::is_synced_path(path)) co_return fail(base::app_error_new("invalid_path", "not a synced file"));
    const bool s3 = is_s3(workspace->config);
    auto diff = [&, secrets = state.sync_secrets]() -> Result<std::string> {
        auto theirs = s3 ? remote::s3_remote_copy(workspace->config.remote, *secrets, path)
                         : remote::git_remote_copy(workspace->root, path);
        if (!theirs) return fail(std::move(theirs.error()));
        std::optional<std::string> mine;
        if (auto read = base::read_utf8_file(workspace->root / path)) mine = std::move(*read);
        return remote::sync_unified_diff(path, mine, *theirs);
    };
    co_return co_await runtime.run_blocking(Work::process, std::move(diff));
}

Task<Status> sync_test(base::Runtime& runtime, AppState& state, std::string root, SyncConfigDto config,
                       std::optional<std::string> secret, std::optional<std::string> remote_url) {
    remote::normalize_s3_config(config);
    if (is_s3(config)) {
        // A typed secret is tried from a store of its own and never reaches the credential store.
        std::shared_ptr<const vars::SecretStore> store = state.sync_secrets;
        if (secret && !secret->empty()) {
            const std::string& key = std::get<remote::S3Remote>(config.remote).secret_ref;
            store = std::make_shared<vars::MemorySecretStore>(
                std::vector<std::pair<std::string, vars::SecretValue>>{{key, std::move(*secret)}});
        }
        auto test = [&config, store] { return remote::s3_test_remote(config.remote, *store); };
        co_return co_await runtime.run_blocking(Work::process, std::move(test));
    }
    if (auto url = trimmed_url(remote_url)) {
        auto test = [url = std::move(*url)] { return remote::test_git_url(url); };
        co_return co_await runtime.run_blocking(Work::process, std::move(test));
    }
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    auto test = [&folder] { return remote::test_git_folder(*folder); };
    co_return co_await runtime.run_blocking(Work::process, std::move(test));
}

Task<Result<settings::AppSettings>> sync_configure(base::Runtime& runtime, AppState& state, std::string root,
                                                   std::optional<SyncConfigDto> config, std::optional<std::string> secret,
                                                   std::optional<std::string> remote_url) {
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    if (config) {
        remote::normalize_s3_config(*config);
        if (!is_s3(*config)) {
            auto url = trimmed_url(remote_url);
            auto connect = [&]() -> Status {
                if (url) {
                    if (auto connected = remote::git_connect_remote(*folder, *url); !connected) return connected;
                }
                return remote::ensure_sync_state_ignored(*folder);
            };
            if (auto done = co_await runtime.run_blocking(Work::process, std::move(connect)); !done) {
                co_return fail(std::move(done.error()));
            }
        } else if (secret && !secret->empty()) {
            const std::string key = std::get<remote::S3Remote>(config->remote).secret_ref;
            auto store = [&state, &key, &secret] { return state.sync_secrets->set(key, *secret); };
            if (auto stored = co_await runtime.run_blocking(Work::file, std::move(store)); !stored) {
                co_return fail(std::move(stored.error()));
            }
        }
    }
    const std::vector<std::string> wanted = base::path_components(*folder);
    auto edit = [&](settings::AppSettings& settings) -> Status {
        for (settings::WorkspaceConfig& workspace : settings.workspaces) {
            if (base::path_components(fs::path(workspace.root)) != wanted) continue;
            workspace.sync = config;
            return {};
        }
        return fail(base::app_error_new("workspace_not_found", "workspace not found"));
    };
    std::move_only_function<Status(settings::AppSettings&)> change(std::move(edit));
    co_return co_await edit_settings(runtime, state, std::move(change));
}

Task<Result<settings::AppSettings>> workspace_from_remote(base::Runtime& runtime, AppState& state, std::string name,
                                                          SyncConfigDto config, std::optional<std::string> secret,
                                                          std::optional<std::string> remote_url) {
    const std::string trimmed(base::trim_unicode_space(name));
    if (trimmed.empty()) co_return fail(base::app_error_new("invalid_workspace", "workspace name is required"));
    remote::normalize_s3_config(config);
    const auto url = trimmed_url(remote_url);
    const bool s3 = is_s3(config);
    if (!s3 && !url) co_return fail(base::app_error_new("invalid_workspace", "git URL is required"));
    if (s3 && secret && !secret->empty()) {
        const std::string key = std::get<remote::S3Remote>(config.remote).secret_ref;
        auto store = [&state, &key, &secret] { return state.sync_secrets->set(key, *secret); };
        if (auto stored = co_await runtime.run_blocking(Work::file, std::move(store)); !stored) {
            co_return fail(std::move(stored.error()));
        }
    }
    const std::string collections_root = read_settings(state).collections_root;
    auto make = [&]() -> Result<fs::path> {
        auto parent = base::require_existing_dir(collections_root);
        if (!parent) return fail(std::move(parent.error()));
        return model::create_unique_folder(*parent, trimmed, "workspace");
    };
    auto dest = co_await runtime.run_blocking(Work::file, std::move(make));
    if (!dest) co_return fail(std::move(dest.error()));
    if (!s3) {
        // The clone fills the folder made above, so no other command can take its name meanwhile,
        // and a failed clone removes that folder alone.
        auto clone = [&]() -> Status {
            Status cloned = remote::clone_repository(*url, *dest);
            if (!cloned) {
                std::error_code ignored;
                fs::remove_all(*dest, ignored);
            }
            return cloned;
        };
        if (auto cloned = co_await runtime.run_blocking(Work::process, std::move(clone)); !cloned) {
            co_return fail(std::move(cloned.error()));
        }
    }
    const std::string root = base::path_display(*dest);
    auto edit = [&](settings::AppSettings& settings) -> Status {
        settings.workspaces.push_back(settings::WorkspaceConfig{trimmed, root, config});
        settings.active_workspace_root = root;
        return {};
    };
    std::move_only_function<Status(settings::AppSettings&)> change(std::move(edit));
    co_return co_await edit_settings(runtime, state, std::move(change));
}

}  // namespace kv::app
