// The command table: one entry per command, with its name, what it uses, its arguments in
// reading order and its body. A command whose body is not built yet is declared with
// not_built(...); building it means turning that entry into command(...) with the body.

#include <chrono>

#include "app/settings_json.hpp"
#include "app/startup.hpp"
#include "commands/command_spec.hpp"
#include "commands/dispatch.hpp"
#include "remote/sync_config_json.hpp"

namespace kv::commands {

using app::AppSettings;
using base::Result;
using base::Task;
using remote::SyncConfigDto;

namespace {

Task<Result<AppSettings>> settings_get(Context c) { co_return app::read_settings(*c.state); }

// Test-only: replies null after the given number of milliseconds.
Task<Result<std::nullptr_t>> test_sleep(Context c, std::uint64_t ms) {
    co_await c.runtime->sleep_for(std::chrono::milliseconds(ms));
    co_return nullptr;
}

}  // namespace

CommandTable make_command_table(bool test_commands) {
    CommandTable table;
    const CommandEntry entries[] = {
        // Settings and workspaces
        command("settings_get", S, args(), &settings_get),
        not_built("collections_root_set", S, args(text("root"))),
        not_built("onboarding_use_default", HS, args()),
        not_built("workspace_add", S, args(text("name"), opt_text("root"))),
        not_built("workspace_remove", S, args(text("root"))),
        not_built("workspace_rename", S, args(text("root"), text("name"))),
        not_built("workspace_select", S, args(text("root"))),
        not_built("workspace_scan", none, args(text("root"))),
        // Updates
        not_built("update_check", H, args()),
        not_built("update_install", H, args()),
        // Collections and requests
        not_built("collection_open", HS, args(text("root"))),
        not_built("collection_reload", none, args(text("root"))),
        not_built("collection_create", HS, args(text("root"), text("name"))),
        not_built("collection_delete", S, args(text("root"))),
        not_built("collection_meta_save", none, args(text("root"), record<CollectionMetaArg>("meta"))),
        not_built("request_save", none,
                  args(text("root"), text("requestPath"), record<RequestArg>("request"),
                       opt_record<ExampleListArg>("expectedExamples"))),
        not_built("request_rename", none, args(text("root"), text("requestPath"), text("name"))),
        not_built("request_move", none, args(text("root"), text("from"), text("to"))),
        not_built("request_duplicate", none, args(text("root"), text("requestPath"))),
        not_built("request_delete", none, args(text("root"), text("requestPath"))),
        // Environments and secrets
        not_built("environment_save", none,
                  args(text("root"), opt_text("previousName"), record<EnvironmentArg>("environment"))),
        not_built("environment_delete", none, args(text("root"), text("name"))),
        not_built("environment_import", none, args(text("root"), text("sourcePath"))),
        not_built("secret_set", none, args(text("key"), text("value"))),
        // Sending, cookies and TLS profiles
        not_built("request_send", S,
                  args(text("root"), record<RequestArg>("request"), opt_text("environment"),
                       record<GlobalsArg>("globals"), record<RuntimeArg>("runtime"), text("sendId"))),
        not_built("request_cancel", S, args(text("sendId"))),
        not_built("cookies_get", S, args(text("url"))),
        not_built("cookie_set", S, args(text("url"), record<CookieInputArg>("cookie"))),
        not_built("cookie_delete", S, args(text("domain"), text("path"), text("name"))),
        not_built("cookies_clear", S, args(text("url"))),
        not_built("tls_profile_save", S, args(record<app::TlsProfile>("profile"))),
        not_built("tls_profile_delete", S, args(text("domain"))),
        // Import and export
        not_built("workspace_import", S, args(text("sourcePath"))),
        not_built("workspace_export", S, args(text("root"), text("destination"))),
        not_built("collection_export", none, args(text("root"), text("destination"))),
        not_built("collection_export_docs", none, args(text("root"), text("destination"), text("format"))),
        not_built("collection_sync_openapi", none, args(text("root"))),
        not_built("request_import", none, args(text("source"))),
        not_built("import_file", HS, args(text("sourcePath"), text("root"))),
        not_built("import_source", HS, args(text("source"), text("root"))),
        not_built("import_url", HS, args(text("url"), text("root"))),
        // Mock server
        not_built("mock_start", HS,
                  args(text("root"), port("port"), opt_text("environment"), record<MockModeArg>("mode"),
                       boolean("record"), opt_record<RecordingDraftListArg>("drafts"))),
        not_built("mock_stop", S, args(opt_id("sessionId"))),
        not_built("mock_exchange", S, args(id("id"), id("sessionId"))),
        not_built("mock_clear", S, args(id("sessionId"))),
        not_built("mock_record", S, args(text("root"), id("id"), id("sessionId"))),
        not_built("mock_recordings", S, args(id("sessionId"))),
        not_built("mock_resolve_recording", S, args(id("sessionId"), text("path"), id("revision"))),
        // Remote sync
        not_built("sync_status", S, args(text("root"))),
        not_built("sync_preview", S, args(text("root"))),
        not_built("sync_apply", S,
                  args(text("root"), record<PreviewArg>("preview"), record<ApplyRequestArg>("request"))),
        not_built("sync_diff", S, args(text("root"), text("path"))),
        not_built("sync_configure", S,
                  args(text("root"), opt_record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
        not_built("sync_test", none,
                  args(text("root"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
        not_built("workspace_from_remote", S,
                  args(text("name"), record<SyncConfigDto>("config"), opt_text("secret"), opt_text("remoteUrl"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
    if (test_commands) table.add(command("test_sleep", none, args(id("ms")), &test_sleep));
    return table;
}

}  // namespace kv::commands
