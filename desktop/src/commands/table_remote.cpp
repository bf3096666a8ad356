// Commands of remote sync. One entry per command: name, what it uses, the arguments in
// reading order, and the body.

#include "app/app_state.hpp"
#include "app/sync_commands.hpp"
#include "base/json_write.hpp"
#include "commands/command_spec.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"
#include "remote/sync_review.hpp"
#include "settings/settings_json.hpp"
#include "settings/sync_config_json.hpp"

namespace kv::commands {

using settings::SyncConfigDto;

// ---- argument and reply forms ----------------------------------------------------------------

using PreviewArg = remote::Preview;
using ApplyRequestArg = remote::ApplyRequest;

// The reply of sync_diff: one JSON string.
struct DiffText {
    // A type of its own instead of a bare string, so that it can have its own ReplyForm.
    std::string text;
};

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
// Writes the text itself, not an object around it: a diff of "a" is replied as "a" in quotes, with
// no text key.
template <>
struct ReplyForm<DiffText> {
    static ReplyText write(const DiffText& value) { return base::to_json_text(value.text); }
};

namespace {

using base::fail;
using base::Result;
using base::Task;

// Like the other bodies here, it takes its arguments by value: the coroutine owns them while it is
// suspended, and moves them on to the app function of the same name that does the work.
Task<Result<remote::SyncStatusDto>> sync_status(Context c, std::string root) {
    co_return co_await app::sync_status(*c.runtime, *c.state, std::move(root));
}

Task<Result<remote::Preview>> sync_preview(Context c, std::string root) {
    co_return co_await app::sync_preview(*c.runtime, *c.state, std::move(root));
}

// The preview comes back from the caller as an argument, in the same type sync_preview replies
// with; nothing is remembered between the two commands here.
Task<Result<remote::SyncResultDto>> sync_apply(Context c, std::string root, PreviewArg preview, ApplyRequestArg request) {
    co_return co_await app::sync_apply(*c.runtime, *c.state, std::move(root), std::move(preview), std::move(request));
}

Task<Result<DiffText>> sync_diff(Context c, std::string root, std::string path) {
    auto diff = co_await app::sync_diff(*c.runtime, *c.state, std::move(root), std::move(path));
    // The result cannot be passed straight through as in the commands above, because the text has
    // to be wrapped in DiffText; the error is moved over unchanged.
    if (!diff) co_return fail(std::move(diff.error()));
    co_return DiffText{std::move(*diff)};
}

// An absent config is passed on as such and not refused here, whereas sync_test requires one. The
// reply is the whole settings, so the caller need not fetch them again.
Task<Result<settings::AppSettings>> sync_configure(Context c, std::string root, std::optional<SyncConfigDto> config,
                                                   std::optional<std::string> secret,
                                                   std::optional<std::string> remote_url) {
    co_return co_await app::sync_configure(*c.runtime, *c.state, std::move(root), std::move(config), std::move(secret),
                                           std::move(remote_url));
}

// Success carries no data, so the value is a null pointer; a failure keeps the error from the
// test.
Task<Result<std::nullptr_t>> sync_test(Context c, std::string root, SyncConfigDto config,
                                       std::optional<std::string> secret, std::optional<std::string> remote_url) {
    auto tested = co_await app::sync_test(*c.runtime, *c.state, std::move(root), std::move(config), std::move(secret),
                                          std::move(remote_url));
    if (!tested) co_return fail(std::move(tested.error()));
    co_return nullptr;
}

// Takes a name where the other commands take a root, since the workspace has no folder yet for the
// caller to name.
Task<Result<settings::AppSettings>> workspace_from_remote(Context c, std::string name, SyncConfigDto config,
                                                          std::optional<std::string> secret,
                                                          std::optional<std::string> remote_url) {
    co_return co_await app::workspace_from_remote(*c.runtime, *c.state, std::move(name), std::move(config),
                                                  std::move(secret), std::move(remote_url));
}

}  // namespace

// The order inside args must follow the parameters of the body. In sync_configure, sync_test and
// workspace_from_remote, secret and remoteUrl are both optional strings side by side, so
// exchanging them would compile and hand the secret over as the address. The opt_ forms go with
// the std::optional parameters.
void add_remote_commands(CommandTable& table) {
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
