/*
 * Stores finished exchanges, reloads a session's rules and hides passwords in URLs. An exchange is
 * turned into its event text first, then enters the list and the channel under one lock. A reload
 * builds a complete new rule set beside the current one and swaps it in at the end.
 */
#include "mock/server_state.hpp"

namespace kv::mock {

std::optional<std::string> current_upstream(const MockServerState& state) { return state.rules()->upstream; }

std::string mask_url_password(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    // The last @ ends the user information, so a password holding an @ is hidden whole: u:p@q@h
    // becomes u:***@h.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out += url.substr(start + at);
    return out;
}

void store_traffic(MockServerState& state, MockExchange exchange) {
    auto entry = std::make_unique<MockExchange>(std::move(exchange));
    std::string event_text;
    store_traffic(state, entry, event_text);
}

void store_traffic(MockServerState& state, std::unique_ptr<MockExchange>& entry, std::string& event_text) {
    // The event's text is made before the lock is taken, so that it is held for a moment only:
    // the list and the channel each swap a pointer or a text in.
    event_text.clear();
    append_event_json(event_text, entry->event);
    auto traffic = state.traffic.lock();
    if (traffic->closed()) return;
    // Swaps the caller's entry for the dropped one, so the event text has to be made before this.
    // Sending under the same lock keeps the events in list order.
    traffic->push(entry);
    state.events.send(event_text);
}

base::Status reload_mock_rules(MockServerState& state) {
    std::lock_guard reconfigure(state.reconfigure);
    // A copy, so that the drafts lock is free again while the rules load; `reconfigure` stays held
    // until they are swapped in.
    const DraftMap drafts = *state.drafts.lock();
    auto rules = load_mock_config(state.config, drafts, *state.secrets);
    if (!rules) return base::fail(std::move(rules.error()));
    state.replace_rules(std::move(*rules));
    return {};
}

}  // namespace kv::mock
