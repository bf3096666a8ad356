// Commands of remote sync. One entry per command: name, what it uses, the arguments in
// reading order, and the body.
//
// Git work runs as process jobs of the runtime, file work as file jobs; only the review and the
// apply take the application's sync lock, after the workspace's sync settings were found. The
// commands that change the settings do their git and credential work first and edit the settings
// last.

#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "app/settings_edit.hpp"
#include "app/startup.hpp"
#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "commands/command_spec.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"
#include "model/naming.hpp"
#include "remote/git_command.hpp"
#include "remote/git_sync.hpp"
#include "remote/s3_client.hpp"
#include "remote/s3_sync.hpp"
#include "remote/sync_diff.hpp"
#include "remote/sync_review.hpp"
#include "remote/sync_workspace.hpp"
#include "settings/settings_json.hpp"
#include "settings/sync_config.hpp"
#include "settings/sync_config_json.hpp"
#include "vars/memory_secret_store.hpp"

namespace kv::commands {

namespace fs = std::filesystem;
using app::AppState;
using base::fail;
using base::Result;
using base::Status;
using base::Task;
using base::Work;
using settings::SyncConfigDto;

// ---- argument and reply forms ----------------------------------------------------------------

using PreviewArg = remote::Preview;
using ApplyRequestArg = remote::ApplyRequest;

// The reply of sync_diff: one JSON string, the diff text of one synced file; the empty text when
// both copies are equal.
struct DiffText {
    std::string text;
};

// These reply forms have to be declared before add_sync_commands names the commands that reply
// with them, since a specialization may not follow the first use that instantiates the template.
template <>
struct ReplyForm<remote::Preview> {
    static ReplyText write(const remote::Preview& value) { return base::to_json_text(value); }
};
template <>
struct ReplyForm<remote::SyncResultDto> {
    static ReplyText write(const remote::SyncResultDto& value) { return base::to_json_text(value); }
};
template <>
struct ReplyForm<remote::SyncStatusDto> {
    static ReplyText write(const remote::SyncStatusDto& value) { return base::to_json_text(value); }
};
template <>
struct ReplyForm<DiffText> {
    // Writes just the text member, so the page receives a plain JSON string and not an object with
    // a "text" field.
    static ReplyText write(const DiffText& value) { return base::to_json_text(value.text); }
};

namespace {

// Chooses the route in the commands below. A config that does not hold an S3Remote is handled as
// git.
bool is_s3(const SyncConfigDto& config) { return std::holds_alternative<settings::S3Remote>(config.remote); }

// Checks the folder in a file job. `root` is taken by reference, so the caller has to keep the
// string alive until the task is done; the callers here hold it in their own coroutine frames.
Task<Result<fs::path>> existing_dir(base::Runtime& runtime, const std::string& root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    co_return co_await runtime.run_blocking(Work::file, std::move(check));
}

// The folder and the sync settings of a workspace.
struct Workspace {
    fs::path root;
    // A value of its own, not a reference into the shared settings, so an edit made while a sync
    // job runs does not change the config under that job.
    SyncConfigDto config;
};
// First step of the review, the apply, the status and the diff. The settings are read after the
// folder job has finished, so an edit made during that wait is seen. A missing folder or a
// workspace without usable sync settings ends the command with that error.
Task<Result<Workspace>> synced_workspace(base::Runtime& runtime, AppState& state, const std::string& root) {
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    auto config = remote::workspace_remote(app::read_settings(state), *folder);
    if (!config) co_return fail(std::move(config.error()));
    co_return Workspace{std::move(*folder), std::move(*config)};
}

// Turns an absent URL and one of only spaces into the same nullopt, so callers have one case to
// test for "no URL given".
std::optional<std::string> trimmed_url(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    std::string trimmed(base::trim_unicode_space(*url));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The parameter has no name because the error does not say which path was refused.
Status not_a_synced_path(std::string_view) { return fail(remote::not_synced()); }

// Every path that the page sent, in the order the page's lists hold them.
Status check_paths(const remote::Preview& preview, const remote::ApplyRequest& request) {
    // The preview comes back from the page as an argument, so its paths are checked again before
    // they are used on files. One bad path in the three preview lists or the two request lists
    // refuses the whole request.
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

// ---- commands --------------------------------------------------------------------------------

Task<Result<remote::Preview>> sync_preview(Context c, std::string root) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    // The guard lives in the coroutine frame until the awaited review has finished, so a review
    // and an apply do not overlap. Waiting for the lock suspends the coroutine instead of blocking
    // a thread.
    base::AsyncMutex::Guard guard = co_await state.sync_lock.lock();
    if (is_s3(workspace->config)) {
        // The job holds its own copy of the store pointer, while the workspace is borrowed from
        // this frame, which outlives the awaited job.
        auto review = [&workspace, secrets = state.sync_secrets] {
            return remote::s3_review(workspace->root, workspace->config.remote, *secrets);
        };
        co_return co_await runtime.run_blocking(Work::process, std::move(review));
    }
    auto review = [&workspace] { return remote::git_review(workspace->root); };
    co_return co_await runtime.run_blocking(Work::process, std::move(review));
}

Task<Result<remote::SyncResultDto>> sync_apply(Context c, std::string root, PreviewArg preview,
                                               ApplyRequestArg request) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    base::AsyncMutex::Guard guard = co_await state.sync_lock.lock();
    // Has to stay ahead of both apply routes, since neither call below is guarded by another path
    // check in this function.
    if (auto checked = check_paths(preview, request); !checked) co_return fail(std::move(checked.error()));
    if (is_s3(workspace->config)) {
        // preview and request are captured by reference. They are parameters, kept in the
        // coroutine frame until the job is done.
        auto apply = [&, secrets = state.sync_secrets] {
            return remote::s3_apply(workspace->root, workspace->config.remote, *secrets, preview, request);
        };
        co_return co_await runtime.run_blocking(Work::process, std::move(apply));
    }
    auto apply = [&] { return remote::git_apply(workspace->root, preview, request); };
    co_return co_await runtime.run_blocking(Work::process, std::move(apply));
}

// Takes no sync lock, so it need not wait for a running review or apply. The S3 status is a file
// job and needs no secrets; the git status is a process job.
Task<Result<remote::SyncStatusDto>> sync_status(Context c, std::string root) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    if (is_s3(workspace->config)) {
        auto status = [&workspace] { return remote::s3_sync_status(workspace->root); };
        co_return co_await runtime.run_blocking(Work::file, std::move(status));
    }
    auto status = [&workspace] { return remote::git_sync_status(workspace->root); };
    co_return co_await runtime.run_blocking(Work::process, std::move(status));
}

Task<Result<DiffText>> sync_diff(Context c, std::string root, std::string path) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    auto workspace = co_await synced_workspace(runtime, state, root);
    if (!workspace) co_return fail(std::move(workspace.error()));
    // Must come before the job, which joins `path` to the workspace folder and also uses it to
    // fetch the remote copy.
    if (!remote::is_synced_path(path)) co_return fail(remote::not_synced());
    const bool s3 = is_s3(workspace->config);
    auto diff = [&, secrets = state.sync_secrets]() -> Result<std::string> {
        auto theirs = s3 ? remote::s3_remote_copy(workspace->config.remote, *secrets, path)
                         : remote::git_remote_copy(workspace->root, path);
        if (!theirs) return fail(std::move(theirs.error()));
        // A local file that cannot be read is no error here: `mine` stays nullopt and the diff is
        // made from that. A failed fetch of the remote copy, in contrast, ends the command.
        std::optional<std::string> mine;
        if (auto read = base::read_utf8_file(workspace->root / path)) mine = std::move(*read);
        return remote::sync_unified_diff(path, mine, *theirs);
    };
    auto unified = co_await runtime.run_blocking(Work::process, std::move(diff));
    if (!unified) co_return fail(std::move(unified.error()));
    co_return DiffText{std::move(*unified)};
}

// The credential store is that of the state, unless a secret is given.
Task<Status> test_remote(base::Runtime& runtime, AppState& state, std::string root, SyncConfigDto config,
                         std::optional<std::string> secret, std::optional<std::string> remote_url) {
    // Comes before secret_ref is read below, so the key under which a typed secret is filed comes
    // from the same normalized config that s3_test_remote receives.
    remote::normalize_s3_config(config);
    if (is_s3(config)) {
        // A typed secret is tried from a store of its own and never reaches the credential store.
        std::shared_ptr<const vars::SecretStore> store = state.sync_secrets;
        // An absent or empty secret means "use the saved one", which lets the page test a remote
        // without sending the secret again.
        if (secret && !secret->empty()) {
            const std::string& key = std::get<settings::S3Remote>(config.remote).secret_ref;
            store = std::make_shared<vars::MemorySecretStore>(
                std::vector<std::pair<std::string, vars::SecretValue>>{{key, std::move(*secret)}});
        }
        auto test = [&config, store] { return remote::s3_test_remote(config.remote, *store); };
        co_return co_await runtime.run_blocking(Work::process, std::move(test));
    }
    // With a URL the test concerns that URL alone, and `root` is not looked at, so it may name a
    // folder that does not exist yet. Without one, the existing folder is tested.
    if (auto url = trimmed_url(remote_url)) {
        auto test = [url = std::move(*url)] { return remote::test_git_url(url); };
        co_return co_await runtime.run_blocking(Work::process, std::move(test));
    }
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    auto test = [&folder] { return remote::test_git_folder(*folder); };
    co_return co_await runtime.run_blocking(Work::process, std::move(test));
}

// Turns the bare Status of test_remote into a command reply: null when the remote answered,
// otherwise the error.
Task<Result<std::nullptr_t>> sync_test(Context c, std::string root, SyncConfigDto config,
                                       std::optional<std::string> secret, std::optional<std::string> remote_url) {
    auto tested = co_await test_remote(*c.runtime, *c.state, std::move(root), std::move(config), std::move(secret),
                                       std::move(remote_url));
    if (!tested) co_return fail(std::move(tested.error()));
    co_return nullptr;
}

// Sets, replaces or clears the sync settings of a listed workspace. A git config first prepares
// the folder, and an S3 config first stores a given secret. Without a config both are skipped, and
// the edit sets the workspace's sync to nullopt, which turns sync off.
Task<Result<settings::AppSettings>> sync_configure(Context c, std::string root, std::optional<SyncConfigDto> config,
                                                   std::optional<std::string> secret,
                                                   std::optional<std::string> remote_url) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    auto folder = co_await existing_dir(runtime, root);
    if (!folder) co_return fail(std::move(folder.error()));
    // What the git steps changed: a configuration that fails puts it back, so that nothing it
    // wrote stays (a remote URL with a credential in it among them).
    remote::GitConnectUndo undo;
    // Becomes true once the git steps have succeeded. It tells the end of the function whether
    // there is anything in the folder to put back.
    bool connected = false;
    if (config) {
        remote::normalize_s3_config(*config);
        if (!is_s3(*config)) {
            auto url = trimmed_url(remote_url);
            auto connect = [&]() -> Status {
                // The inner lambda gathers the steps into one Status, so an early return from the
                // remote step and a failure of the last step both reach the single undo below.
                Status done = [&]() -> Status {
                    if (url) {
                        if (auto linked = remote::git_connect_remote(*folder, *url, &undo); !linked) return linked;
                    }
                    // Records the ignore file before ensure_sync_state_ignored can change it; in
                    // the other order the undo would restore the changed file.
                    remote::remember_gitignore(*folder, undo);
                    return remote::ensure_sync_state_ignored(*folder);
                }();
                if (!done) remote::undo_git_connect(*folder, undo);
                return done;
            };
            if (auto done = co_await runtime.run_blocking(Work::process, std::move(connect)); !done) {
                co_return fail(std::move(done.error()));
            }
            connected = true;
        } else if (secret && !secret->empty()) {
            // The secret is stored before the settings are edited, so a failed store leaves the
            // settings as they were. An S3 config without a secret skips this and leaves the store
            // alone.
            const std::string key = std::get<settings::S3Remote>(config->remote).secret_ref;
            auto store = [&state, &key, &secret] { return state.sync_secrets->set(key, *secret); };
            if (auto stored = co_await runtime.run_blocking(Work::file, std::move(store)); !stored) {
                co_return fail(std::move(stored.error()));
            }
        }
    }
    // Roots are compared by path components, not by exact text as in find_workspace of
    // table_settings.cpp. The components of the wanted folder are worked out once, outside the
    // edit.
    const std::vector<std::string> wanted = base::path_components(*folder);
    auto edit = [&](settings::AppSettings& settings) -> Status {
        for (settings::WorkspaceConfig& workspace : settings.workspaces) {
            if (base::path_components(fs::path(workspace.root)) != wanted) continue;
            // Changes the first matching workspace and stops. The config is copied, and a nullopt
            // clears the sync settings.
            workspace.sync = config;
            return {};
        }
        // The code of this error is what the check after the edit looks for before it undoes the
        // git steps, so the two have to agree.
        return fail(app::workspace_not_found());
    };
    std::move_only_function<Status(settings::AppSettings&)> change(std::move(edit));
    auto saved = co_await app::edit_settings(runtime, state, std::move(change));
    // A folder that is no workspace takes nothing. A settings file that cannot be written is
    // another matter: the settings in memory keep the new configuration, and so does the folder.
    if (!saved && connected && saved.error().code == "workspace_not_found") {
        auto put_back = [&] { remote::undo_git_connect(*folder, undo); };
        co_await runtime.run_blocking(Work::process, std::move(put_back));
    }
    // Returns the result of the edit even after an undo, so the page learns why the configuration
    // was refused.
    co_return saved;
}

// Creates a workspace from a remote: check the input, store the secret, stage a folder, clone into
// it for git, publish it under its name and list it last. The settings are edited only once the
// folder is in place, so a failure before that adds no workspace.
Task<Result<settings::AppSettings>> workspace_from_remote(Context c, std::string name, SyncConfigDto config,
                                                          std::optional<std::string> secret,
                                                          std::optional<std::string> remote_url) {
    base::Runtime& runtime = *c.runtime;
    AppState& state = *c.state;
    const std::string trimmed(base::trim_unicode_space(name));
    if (trimmed.empty()) co_return fail(app::workspace_name_required());
    remote::normalize_s3_config(config);
    const auto url = trimmed_url(remote_url);
    const bool s3 = is_s3(config);
    // An S3 config carries its remote in itself; for git the URL argument is the one source of the
    // clone. The check comes before anything is stored or created.
    if (!s3 && !url) co_return fail(base::app_error_new("invalid_workspace", "git URL is required"));
    if (s3 && secret && !secret->empty()) {
        const std::string key = std::get<settings::S3Remote>(config.remote).secret_ref;
        auto store = [&state, &key, &secret] { return state.sync_secrets->set(key, *secret); };
        if (auto stored = co_await runtime.run_blocking(Work::file, std::move(store)); !stored) {
            co_return fail(std::move(stored.error()));
        }
    }
    const std::string collections_root = app::read_settings(state).collections_root;
    // The new folder is made whole inside a staging folder of the collections folder, which
    // carries the program's marker and is swept at the next start when a kill cut this short,
    // and only then renamed to its name.
    fs::path parent;
    // Also fills `parent`, which the publish job needs later. The collections folder is checked
    // inside the job because it may have gone since it was set.
    auto make = [&]() -> Result<model::StagedNewFolder> {
        auto canonical = base::require_existing_dir(collections_root);
        if (!canonical) return fail(std::move(canonical.error()));
        parent = std::move(*canonical);
        return model::stage_new_folder(parent, trimmed, "workspace");
    };
    auto staged = co_await runtime.run_blocking(Work::file, std::move(make));
    if (!staged) co_return fail(std::move(staged.error()));
    // For S3 nothing is fetched at this point: the staged folder is published as it is, and the
    // workspace's files are left to a later sync.
    if (!s3) {
        // A failed clone takes the staging folder with it, and whatever git wrote there.
        auto clone = [&]() -> Status {
            Status cloned = remote::clone_repository(*url, staged->folder);
            if (!cloned) model::discard_new_folder(*staged);
            return cloned;
        };
        if (auto cloned = co_await runtime.run_blocking(Work::process, std::move(clone)); !cloned) {
            co_return fail(std::move(cloned.error()));
        }
    }
    auto publish = [&]() -> Result<fs::path> { return model::publish_new_folder(*staged, parent); };
    auto dest = co_await runtime.run_blocking(Work::file, std::move(publish));
    if (!dest) co_return fail(std::move(dest.error()));
    // The root is taken from the path that publishing returned, not put together from the name, so
    // the settings list the folder that really exists.
    const std::string root = base::path_display(*dest);
    auto edit = [&](settings::AppSettings& settings) -> Status {
        // Appends without looking for an entry at the same root, unlike workspace_add, because the
        // folder was made by this command.
        settings.workspaces.push_back(settings::WorkspaceConfig{trimmed, root, config});
        settings.active_workspace_root = root;
        return {};
    };
    std::move_only_function<Status(settings::AppSettings&)> change(std::move(edit));
    co_return co_await app::edit_settings(runtime, state, std::move(change));
}

}  // namespace

void add_sync_commands(CommandTable& table) {
    // The args follow the order of each function's parameters after the Context, and their names
    // are the keys the page sends, such as "remoteUrl" for remote_url. Only sync_configure takes
    // its config as optional, since leaving it out is how sync is turned off.
    const CommandEntry entries[] = {
        command("sync_status", S, args(text("root")), &sync_status),
        command("sync_preview", S, args(text("root")), &sync_preview),
        command("sync_apply", S,
                args(text("root"), record<PreviewArg>("preview"), record<ApplyRequestArg>("request")), &sync_apply),
        command("sync_diff", S, args(text("root"), text("path")), &sync_diff),
        command("sync_configure", S,
                args(text("root"), opt_record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl")),
                &sync_configure),
        command("sync_test", S,
                args(text("root"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl")),
                &sync_test),
        command("workspace_from_remote", S,
                args(text("name"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl")),
                &workspace_from_remote),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
