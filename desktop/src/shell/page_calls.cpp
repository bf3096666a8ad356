/*
 * Takes a page message from raw JSON to an answer. route_message checks the shape and builds a
 * Call, route asks the access authority what kind of command it is, and then either
 * run_shell_command answers it through the face or the command handler takes it. The Responder
 * travels inside the Call, and branches that fail answer through it with an error text.
 * EventListeners is the state that outlasts a call: listen and unlisten change it under its own
 * mutex, since emitting threads read it too.
 */
#include "shell/page_calls.hpp"

#include <fmt/format.h>

namespace kv::shell {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 in a text is replaced in the output; the default error handler of dump would throw
// instead.
std::string page_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The listener id of plugin:event|listen ("handler") and |unlisten ("eventId").
std::optional<std::uint64_t> listener_id(const json& args, const char* key) {
    // A missing key, a negative number, a fraction or a number sent as text all give nothing,
    // which the caller turns into an "invalid args" error.
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Event names the page may listen for: short texts.
constexpr std::size_t max_event_name = 256;

std::optional<std::string> event_name(const json& args) {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const auto& name = it->get_ref<const std::string&>();
    // The length counts bytes, not characters; the bound keeps a page from storing huge keys in
    // the listener map.
    if (name.empty() || name.size() > max_event_name) return std::nullopt;
    return name;
}

}  // namespace

void EventListeners::add(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Adding the same id twice for an event leaves one entry, so a single remove undoes both.
    by_event_[event].insert(id);
}

void EventListeners::remove(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    it->second.erase(id);
    // An event whose last listener goes must lose its key as well, because has() looks only for
    // the key and would otherwise keep reporting a listener.
    if (it->second.empty()) by_event_.erase(it);
}

bool EventListeners::has(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return by_event_.find(event) != by_event_.end();
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    by_event_.clear();
}

std::string not_available_text(std::string_view command) {
    return fmt::format("Command {} is not available in this shell", command);
}

PageCalls::PageCalls(const config::GeneratedContext& context, CommandHandler handler,
                     std::shared_ptr<ScriptedDialogs> dialogs)
    : context_(context), authority_(context.permissions.access), handler_(std::move(handler)),
      dialogs_(std::move(dialogs)) {}

void PageCalls::route(Call call, const CallSource& source, ShellFace& face) const {
    // The decision comes before anything else touches the call, so a refused command reaches
    // neither the face nor the handler.
    switch (authority_.decide(call.command, source.window_label, source.webview_label, source.origin)) {
    case config::Decision::refused:
        call.reply.error_text(config::not_allowed_text(call.command));
        return;
    case config::Decision::shell_command:
        run_shell_command(std::move(call), face);
        return;
    case config::Decision::application_command: {
        // The responder and the name are copied first because the handler receives the call itself
        // and may move from it; both are still needed when it returns false, or when no handler is
        // set.
        Responder reply = call.reply;
        const std::string command = call.command;
        if (!handler_ || !handler_(call)) reply.error_text(command_not_found_text(command));
        return;
    }
    }
}

void PageCalls::route_message(const nlohmann::ordered_json& message, const CallSource& source, const AppHandle& app, Responder reply,
                              ShellFace& face) const {
    if (!message.is_object()) return reply.error_text(std::string(bad_message_text));
    auto cmd = message.find("cmd");
    auto args = message.find("args");
    if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_object()) {
        return reply.error_text(std::string(bad_message_text));
    }
    Call call;
    call.command = cmd->get<std::string>();
    call.payload = *args;
    call.app = app;
    // The responder moves into the call only after the shape checks above, which still answer
    // through it.
    call.reply = std::move(reply);
    route(std::move(call), source, face);
}

void PageCalls::run_shell_command(Call call, ShellFace& face) const {
    const std::string& name = call.command;
    // The shell's own commands read small arguments by name, in no order.
    const auto* given = std::get_if<nlohmann::ordered_json>(&call.payload);
    // A payload that is not JSON becomes an empty object, so commands that need arguments fail
    // their own checks.
    const json args_value = given != nullptr ? json(*given) : json::object();
    const json* args = &args_value;

    if (name == "plugin:app|version") return call.reply.ok(page_compact(json(context_.package.version_text)));

    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
        EventListeners* listeners = face.listeners();
        if (listeners == nullptr) return call.reply.error_text(not_available_text(name));
        const bool listen = name == "plugin:event|listen";
        auto event = event_name(*args);
        auto id = listener_id(*args, listen ? "handler" : "eventId");
        if (!event || !id) {
            return call.reply.error_text(fmt::format(
                "invalid args for command `{}`: expected {{\"event\": text, \"{}\": number}}", name,
                listen ? "handler" : "eventId"));
        }
        if (listen) {
            listeners->add(*event, *id);
            // The page's handler number doubles as the event id: listen with handler 7 answers
            // "7", and unlisten with eventId 7 removes that entry.
            return call.reply.ok(page_compact(json(*id)));
        }
        listeners->remove(*event, *id);
        return call.reply.ok("null");
    }

    if (name == "plugin:window|close" || name == "plugin:window|destroy") {
        const bool done = name == "plugin:window|close" ? face.close_window() : face.destroy_window();
        if (!done) return call.reply.error_text(not_available_text(name));
        return call.reply.ok("null");
    }

    if (name.starts_with("plugin:dialog|")) {
        const std::string_view which = std::string_view(name).substr(std::string_view("plugin:dialog|").size());
        auto request = read_dialog_request(which, *args);
        if (!request) return call.reply.error_text(request.error());
        // A script, when present, answers at once and the face is never asked. Otherwise the face
        // gets the responder and may answer after this function has returned, so success sends
        // nothing here; only a false result is answered, with the error text.
        if (dialogs_) {
            auto answer = dialogs_->answer(*request);
            if (!answer) return call.reply.error_text(answer.error());
            return call.reply.ok(page_compact(*answer));
        }
        if (!face.show_dialog(*request, call.reply)) return call.reply.error_text(not_available_text(name));
        return;
    }

    call.reply.error_text(not_available_text(name));
}

}  // namespace kv::shell
