#pragma once
// The page permissions: the permission table of the shell's and the plug-ins' command groups
// (data only), and the access list that decides every page call of a shell or plug-in command.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::config {

struct NamedPermission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

struct PermissionSetDef {
    std::string identifier;
    std::string description;
    // Identifiers of the same group ("allow-close") or references to other groups' sets
    // ("core:window:default").
    std::vector<std::string> members;
};

struct PermissionGroup {
    std::string key;
    std::optional<PermissionSetDef> default_set;
    std::map<std::string, NamedPermission> permissions;
    std::map<std::string, PermissionSetDef> other_sets;
};

using PermissionTable = std::map<std::string, PermissionGroup>;

// A window or webview label pattern of the file-name kind ("*", "?", "[...]"), compiled once.
class LabelPattern {
public:
    explicit LabelPattern(std::string pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
    bool literal_ = true;
};

// Where a caller's page comes from: the application's own pages, or another address.
struct CallerOrigin {
    bool local = true;
    std::string url;  // the page's address when not local
};

struct LocalContext {};
struct RemoteContext {
    LabelPattern url_pattern;
};

struct CommandGrant {
    std::variant<LocalContext, RemoteContext> context;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessList {
    GrantMap allowed;
    GrantMap denied;
    bool app_commands_listed = false;
};

// The permission table and the access list, built together at start-up.
struct PageGrants {
    PermissionTable table;
    AccessList access;
};

// The twelve groups, in key order.
PermissionTable build_permission_table();

// Resolves a capability's references ("core:default", "core:window:allow-close") against the
// table into an access list granting their commands to the given window label from the local
// context. Sets are followed to a bounded depth; an unknown reference throws.
AccessList resolve_capability(const PermissionTable& table, const std::vector<std::string>& references,
                              const std::string& window_label);

// The page's grant: the table and the resolved access list of the application's capability.
PageGrants build_page_grants();

// The shell's internal command for fetching channel data; never refused by the list.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

enum class Decision {
    refused,
    shell_command,        // a built-in or plug-in command: goes to the handler of its group
    application_command,  // goes to the command dispatcher
};

// Decides one call by its name as sent, the calling window's and webview's labels and the
// calling page's origin.
Decision decide(const AccessList& access, std::string_view command, std::string_view window_label,
                std::string_view webview_label, const CallerOrigin& origin);

// "Command {} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// The program's access authority: the grants behind a lock of their own, taken for the length of
// one decision.
class AccessAuthority {
public:
    explicit AccessAuthority(const AccessList& access) : access_(access) {}
    Decision decide(std::string_view command, std::string_view window_label, std::string_view webview_label,
                    const CallerOrigin& origin) const {
        std::lock_guard lock(mutex_);
        return config::decide(access_, command, window_label, webview_label, origin);
    }

private:
    const AccessList& access_;
    mutable std::mutex mutex_;
};

}  // namespace kv::config
