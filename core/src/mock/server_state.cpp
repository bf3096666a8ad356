#include "mock/server_state.hpp"

namespace kv::mock {

std::optional<std::string> current_upstream(const MockServerState& state) { return state.rules()->upstream; }

std::string mask_url_password(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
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
    // The event's text is made before the locks are taken, so that they are held for a moment only.
    std::string text;
    append_event_json(text, exchange.event);
    auto event = std::make_shared<const std::string>(std::move(text));
    // The entry the list drops goes after the locks are released.
    std::optional<MockExchange> dropped;
    auto traffic = state.traffic.lock();
    if (traffic->closed()) return;
    dropped = traffic->push(std::move(exchange));
    state.events.send(std::move(event));
}

base::Status reload_mock_rules(MockServerState& state) {
    std::lock_guard reconfigure(state.reconfigure);
    const DraftMap drafts = *state.drafts.lock();
    auto rules = load_mock_config(state.config, drafts, *state.secrets);
    if (!rules) return base::fail(std::move(rules.error()));
    state.replace_rules(std::move(*rules));
    return {};
}

}  // namespace kv::mock
