#pragma once
// The shell's side of a page call, the same for every face: the call is decided against the
// page permissions, a refused call is answered "Command {} not allowed by ACL", an allowed
// shell or plug-in command goes to the handler of its group, an application command to the
// command handler (the dispatcher). No GTK here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/generated_context.hpp"
#include "config/permissions.hpp"
#include "shell/call.hpp"
#include "shell/dialogs.hpp"
#include "shell/shell.hpp"

namespace kv::shell {

// The page's event listeners by event name. Used from the main loop and from any thread that
// emits.
class EventListeners {
public:
    void add(const std::string& event, std::uint64_t id);
    void remove(const std::string& event, std::uint64_t id);
    bool has(std::string_view event) const;
    // The page went away (a reload or a new page): its listeners with it.
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event_;
};

// What a face does for the shell's own commands; a face that cannot do something says so
// (false), and the call is answered "Command {} is not available in this shell".
class ShellFace {
public:
    virtual ~ShellFace() = default;
    // The page's listeners, or null when the face has no page to deliver events to.
    virtual EventListeners* listeners() { return nullptr; }
    // As the user's close: a page that listens for "window:close-requested" gets it and the
    // window stays; otherwise the window closes.
    virtual bool close_window() { return false; }
    virtual bool destroy_window() { return false; }
    // Shows a native dialog and answers through the responder (on any thread).
    virtual bool show_dialog(const DialogRequest&, const Responder&) { return false; }
};

// "Command {} is not available in this shell".
std::string not_available_text(std::string_view command);

// Where a call comes from.
struct CallSource {
    std::string window_label = "main";
    std::string webview_label = "main";
    config::CallerOrigin origin;
};

class PageCalls {
public:
    // `dialogs` answers dialogs from a script when set (test builds only).
    PageCalls(const config::GeneratedContext& context, CommandHandler handler, std::shared_ptr<ScriptedDialogs> dialogs);

    // Routes one call: decides it, then runs a shell command or hands it to the command handler.
    void route(Call call, const CallSource& source, ShellFace& face) const;

    // A page message: {"cmd": text, "args": object}; anything else is answered with an error
    // string. The call's application handle is `app`.
    void route_message(const nlohmann::ordered_json& message, const CallSource& source, const AppHandle& app,
                       Responder reply, ShellFace& face) const;

    const config::AccessAuthority& authority() const { return authority_; }

private:
    void run_shell_command(Call call, ShellFace& face) const;

    const config::GeneratedContext& context_;
    config::AccessAuthority authority_;
    CommandHandler handler_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
};

// The error text of a page message that is not {"cmd": text, "args": object}.
inline constexpr std::string_view bad_message_text = "invalid page message: expected {\"cmd\": text, \"args\": object}";

}  // namespace kv::shell
