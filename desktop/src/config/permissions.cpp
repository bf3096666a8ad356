/*
 * Expands a compact table of command groups into named permissions, resolves permission references
 * into an access list, and decides single calls against that list. Data runs one way:
 * group_sources feeds build_permission_table, resolve_capability follows references through
 * collect and turns the commands it finds into keys such as "plugin:window|close", and decide
 * looks calls up by those keys. A reference that the table cannot resolve throws
 * std::invalid_argument while the list is being built; a call that finds no fitting grant is an
 * ordinary refused result.
 */
#include "config/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace kv::config {

namespace {

// One group of the table as written down: its commands in byte order and the commands of its
// default set in the set's order. A group without commands lists its set's references instead.
struct GroupSource {
    std::string_view key;
    std::vector<std::string_view> commands;
    // The order shows only in the set's member list. Resolving gathers commands in a std::set, so
    // the access list does not depend on it.
    std::vector<std::string_view> default_commands;
    // Each reference carries a colon, which is how collect tells it from an identifier of the same
    // group.
    std::vector<std::string_view> default_references;
};

// The command that reports the desktop shell's own version (GTK and WebKitGTK here).
constexpr std::string_view shell_version_command = "toolkit_version";

// Each default command must also stand in its group's commands: a default becomes an "allow-"
// member that collect has to find among the permissions, and a missing one makes resolving throw.
// The views refer to string literals, which last for the whole program.
const std::vector<GroupSource>& group_sources() {
    static const std::vector<GroupSource> groups = {
        {"core", {}, {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
          "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "supports_multiple_windows", shell_version_command, "version"},
         {"version", "name", shell_version_command, "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"},
         {}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"new", "from_bytes", "from_path", "rgba", "size"},
         {}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"},
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
         {}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"core:resources", {"close"}, {"close"}, {}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
         {}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
          "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
          "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
          "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
          "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
          "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
          "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
          "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
          "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
          "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
          "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
         {}},
        {"dialog", {"message", "open", "save"}, {"message", "save", "open"}, {}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"check", "download", "install", "download_and_install"},
         {}},
    };
    return groups;
}

// Example: "set_dock_visibility" gives "set-dock-visibility", hence "allow-set-dock-visibility"
// and "deny-set-dock-visibility". The permission's command lists keep the underscores, since that
// is the form that ends up in command keys.
std::string permission_suffix(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

void add_permission(PermissionGroup& group, std::string identifier, std::vector<std::string> allowed,
                    std::vector<std::string> denied) {
    // The identifier is copied here so that it can still be moved into the map key below. emplace
    // leaves an existing entry alone, so for a duplicate identifier the first permission stays.
    NamedPermission permission{identifier, std::move(allowed), std::move(denied)};
    group.permissions.emplace(std::move(identifier), std::move(permission));
}

// The command key of a group's command: "plugin:", the group without "core:", "|", the command.
std::string command_key(std::string_view group, std::string_view command) {
    // Example: "core:window" and "close" give "plugin:window|close", while "dialog" and "open"
    // give "plugin:dialog|open". The result must equal the command name as the page sends it,
    // because decide looks that name up unchanged.
    if (group.starts_with("core:")) group.remove_prefix(5);
    return fmt::format("plugin:{}|{}", group, command);
}

// Splits a reference at its last ":" into group key and identifier.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
    // The last colon counts because group keys hold colons themselves: "core:window:allow-close"
    // gives "core:window" and "allow-close", and "core:default" gives "core" and "default".
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) throw std::invalid_argument(fmt::format("bad permission reference {}", reference));
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Sets nest a few levels at most; a deeper chain is a fault of the table.
constexpr int max_set_depth = 8;

// Walks one identifier down to its permissions and adds their commands as (group, command) pairs.
// From "core:default" at depth 0 it reaches "core:path:default" at depth 1 and "allow-resolve" at
// depth 2, which adds ("core:path", "resolve"). A command reached by several routes is kept once.
// After a throw the two sets hold whatever was added so far, so a caller must not go on to use
// them.
void collect(const PermissionTable& table, const std::string& group_key, const std::string& identifier, int depth,
             std::set<std::pair<std::string, std::string>>& allowed,
             std::set<std::pair<std::string, std::string>>& denied) {
    // This also ends a cycle: sets that name each other would otherwise recurse without end. Depth
    // 8 is still accepted, depth 9 throws.
    if (depth > max_set_depth) throw std::invalid_argument("permission sets nest too deep");
    auto group = table.find(group_key);
    if (group == table.end()) throw std::invalid_argument(fmt::format("unknown permission group {}", group_key));
    const PermissionGroup& g = group->second;
    const PermissionSetDef* set = nullptr;
    if (g.default_set && g.default_set->identifier == identifier) set = &*g.default_set;
    // Looked up second, so another set with the same identifier replaces the default set. Either
    // one goes before a permission of that name, as permissions are searched only when no set was
    // found.
    if (auto other = g.other_sets.find(identifier); other != g.other_sets.end()) set = &other->second;
    if (set != nullptr) {
        for (const std::string& member : set->members) {
            // A bare member such as "allow-close" belongs to the group at hand; one with a colon
            // names its own group.
            if (member.find(':') == std::string::npos) {
                collect(table, group_key, member, depth + 1, allowed, denied);
            } else {
                auto [member_group, member_id] = split_reference(member);
                collect(table, member_group, member_id, depth + 1, allowed, denied);
            }
        }
        return;
    }
    auto permission = g.permissions.find(identifier);
    if (permission == g.permissions.end()) {
        throw std::invalid_argument(fmt::format("unknown permission {}:{}", group_key, identifier));
    }
    // Allowed and denied commands do not cancel out here. A command may land in both sets, and
    // listed_and_granted then lets the denial win.
    for (const std::string& c : permission->second.allowed_commands) allowed.emplace(group_key, c);
    for (const std::string& c : permission->second.denied_commands) denied.emplace(group_key, c);
}

}  // namespace

// pattern_ is declared before literal_ and so initialized first; literal_ examines the stored
// text, not the moved-from parameter. Swapping the two members would break this. The backslash
// counts as special because fnmatch reads it as an escape.
LabelPattern::LabelPattern(std::string pattern)
    : pattern_(std::move(pattern)), literal_(pattern_.find_first_of("*?[\\") == std::string::npos) {}

bool LabelPattern::matches(std::string_view label) const {
    if (literal_) return label == pattern_;
    // fnmatch needs a terminated string, which a string_view does not promise. With flags 0, "*"
    // also runs across "/", so "main*" matches "main/a"; this matters for url_pattern, which is
    // matched here too.
    const std::string text(label);
    return fnmatch(pattern_.c_str(), text.c_str(), 0) == 0;
}

PermissionTable build_permission_table() {
    PermissionTable table;
    for (const GroupSource& source : group_sources()) {
        PermissionGroup group;
        group.key = std::string(source.key);
        for (std::string_view command : source.commands) {
            const std::string suffix = permission_suffix(command);
            add_permission(group, "allow-" + suffix, {std::string(command)}, {});
            add_permission(group, "deny-" + suffix, {}, {std::string(command)});
        }
        PermissionSetDef set{"default", "", {}};
        for (std::string_view command : source.default_commands) set.members.push_back("allow-" + permission_suffix(command));
        for (std::string_view reference : source.default_references) set.members.emplace_back(reference);
        if (source.key == "dialog") {
            // "ask" and "confirm" stand for the message dialog; the group has no such commands.
            for (std::string_view alias : {"ask", "confirm"}) {
                // Both aliases carry the command "message", so "allow-ask" leads to the key
                // "plugin:dialog|message". They are not members of the default set, which reaches
                // the same command through "allow-message".
                add_permission(group, fmt::format("allow-{}", alias), {"message"}, {});
                add_permission(group, fmt::format("deny-{}", alias), {}, {"message"});
            }
        }
        // Each group gets a default set, even one built from references alone, so that "default"
        // can be resolved in each of them.
        group.default_set = std::move(set);
        // The key is copied before the group is moved from, because a pair initializes its first
        // member before its second.
        table.emplace(group.key, std::move(group));
    }
    return table;
}

AccessList resolve_capability(const PermissionTable& table, const std::vector<std::string>& references,
                              const std::string& window_label) {
    // Commands are gathered first and turned into grants afterwards, so overlapping references
    // still leave one entry, and thus one grant, per group and command.
    std::set<std::pair<std::string, std::string>> allowed;
    std::set<std::pair<std::string, std::string>> denied;
    for (const std::string& reference : references) {
        auto [group, identifier] = split_reference(reference);
        collect(table, group, identifier, 0, allowed, denied);
    }
    // The grant has a window pattern and no webview pattern, so the calling window's label decides
    // and the webview's label has no effect. The label is taken as a pattern: "*" would stand for
    // each window.
    auto grant = [&window_label] {
        return CommandGrant{LocalContext{}, {LabelPattern(window_label)}, {}};
    };
    AccessList access;
    for (const auto& [group, command] : allowed) access.allowed[command_key(group, command)].push_back(grant());
    // The grants stored here are not examined when a call is decided; the presence of the key is
    // enough to refuse.
    for (const auto& [group, command] : denied) access.denied[command_key(group, command)].push_back(grant());
    return access;
}

PageGrants build_page_grants() {
    PageGrants grants;
    grants.table = build_permission_table();
    // The default set of "core:window" has neither close nor destroy, so both are added one by
    // one. None of these references denies anything, so the denied map stays empty. Calls from a
    // window with a label other than "main" match none of these grants.
    grants.access = resolve_capability(
        grants.table, {"core:default", "dialog:default", "core:window:allow-close", "core:window:allow-destroy"}, "main");
    return grants;
}

namespace {

// A grant fits when its context accepts the origin and at least one pattern matches, be it a
// webview's or a window's. With both pattern lists empty it fits no call.
bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const CallerOrigin& origin) {
    const bool context_ok = std::visit(
        [&origin](const auto& context) {
            using C = std::decay_t<decltype(context)>;
            // decay_t strips the const and the reference from the deduced type; without it the
            // comparison with LocalContext would be false for both alternatives.
            if constexpr (std::is_same_v<C, LocalContext>) {
                return origin.local;
            } else {
                // A remote grant does not serve a local page, whatever its pattern, so origin.url
                // matters only for pages that are not local.
                return !origin.local && context.url_pattern.matches(origin.url);
            }
        },
        grant.context);
    if (!context_ok) return false;
    for (const LabelPattern& p : grant.webviews) {
        if (p.matches(webview_label)) return true;
    }
    for (const LabelPattern& p : grant.windows) {
        if (p.matches(window_label)) return true;
    }
    return false;
}

bool listed_and_granted(const AccessList& access, std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const CallerOrigin& origin) {
    // A denial goes by the command name alone, without comparing window, webview or origin, and it
    // is checked first so that it overrides any grant.
    if (access.denied.find(command) != access.denied.end()) return false;
    auto it = access.allowed.find(command);
    if (it == access.allowed.end()) return false;
    for (const CommandGrant& grant : it->second) {
        if (grant_matches(grant, window_label, webview_label, origin)) return true;
    }
    return false;
}

}  // namespace

Decision decide(const AccessList& access, std::string_view command, std::string_view window_label,
                std::string_view webview_label, const CallerOrigin& origin) {
    // This has to come before the "plugin:" branch: the name has that prefix too, but no group of
    // the table yields its key, so the list would refuse it.
    if (command == channel_fetch_command) return Decision::shell_command;
    if (command.starts_with("plugin:")) {
        return listed_and_granted(access, command, window_label, webview_label, origin) ? Decision::shell_command
                                                                                        : Decision::refused;
    }
    // resolve_capability leaves app_commands_listed false, so with its lists a local page's
    // application command passes without a lookup. A page that is not local needs a listed grant
    // with a RemoteContext in either case.
    if (access.app_commands_listed || !origin.local) {
        return listed_and_granted(access, command, window_label, webview_label, origin) ? Decision::application_command
                                                                                        : Decision::refused;
    }
    return Decision::application_command;
}

// The text carries just the command's name, so a denial, a missing grant and a window that does
// not match read alike.
std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace kv::config
