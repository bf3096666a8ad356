#include "mock/handler.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "mock/example.hpp"
#include "mock/proxy.hpp"
#include "mock/record.hpp"
#include "vars/dynamic.hpp"

namespace kv::mock {

namespace {

bool is_ip_address(const std::string& text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a URI authority, brackets kept; nothing when the text is no authority.
std::optional<std::string_view> authority_host(std::string_view value) {
    if (value.empty() || std::ranges::any_of(value, [](char c) { return c == '/' || c == '?' || c == '#'; })) {
        return std::nullopt;
    }
    if (const std::size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
    std::string_view host;
    std::string_view rest;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
        if (host.substr(1).find('[') != std::string_view::npos) return std::nullopt;
    } else {
        const std::size_t colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (std::ranges::any_of(host, [](char c) { return c == '[' || c == ']'; })) return std::nullopt;
    }
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
    return host;
}

std::uint64_t uniform_between(std::uint64_t low, std::uint64_t high) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint64_t>(low, high)(generator);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

base::Task<void> wait_ms(std::uint64_t ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    auto waited = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    static_cast<void>(waited);
}

constexpr std::string_view ambiguous_message =
    "This method and path match requests for different APIs. Use distinct route paths or set an explicit "
    "Upstream in Collection settings.";
constexpr std::string_view no_upstream_message =
    "No unambiguous API destination for this route. Add its request with a real API URL, or set an explicit "
    "Upstream in Collection settings.";

const std::string* upstream_of(const CompiledMockRules& rules, const MockRoute& route) {
    if (const auto found = rules.request_upstreams.find(route.request_path); found != rules.request_upstreams.end()) {
        return &found->second;
    }
    return rules.upstream ? &*rules.upstream : nullptr;
}

// The route's name and request path on the answer.
void name_route(MockResponse& answer, const MockRoute& route) {
    answer.route = route.name;
    if (route.request_path_text.empty()) {
        answer.request_path = base::to_forward_slashes(route.request_path);
    } else {
        answer.request_path = route.request_path_text;
    }
}

// A request the real API answers: where to send it and the route that matched, if any.
struct ProxyCall {
    std::string upstream;
    std::optional<std::string> remainder;
    const MockRoute* route = nullptr;
};

// Steps after the latency: chaos, matching, and the answer into `answer`, over what it held,
// unless the real API gives it: then the call to make.
std::optional<ProxyCall> route_request(const MockServerState& state, const CompiledMockRules& rules,
                                       const MockRequestHead& head, std::string_view path, MockResponse& answer) {
    if (rules.mock.chaos && *rules.mock.chaos > 0) {
        if (vars::random_below(100) < *rules.mock.chaos) {
            constexpr std::uint16_t statuses[] = {500, 502, 503};
            answer = mock_error_response(statuses[vars::random_below(3)], "chaos", "injected failure",
                                         TrafficSource::chaos);
            return std::nullopt;
        }
    }

    std::vector<RouteMatch> matches;
    if (const auto method = model::parse_method(head.method)) matches = match_routes(rules.routes, rules.route_index, *method, path);

    const MockMode mode = state.config.mode;
    if (mode != MockMode::mock) {
        std::set<std::string_view> upstreams;
        for (const RouteMatch& m : matches) {
            if (const std::string* u = upstream_of(rules, rules.routes[m.route_index])) upstreams.insert(*u);
        }
        if (upstreams.size() > 1) {
            answer = mock_error_response(502, "ambiguous_upstream", ambiguous_message, TrafficSource::error);
            return std::nullopt;
        }
    }

    const RouteMatch* first = matches.empty() ? nullptr : &matches.front();
    const MockRoute* route = first ? &rules.routes[first->route_index] : nullptr;
    const bool from_examples = route != nullptr && (mode == MockMode::mock ||
                                                    (mode == MockMode::hybrid && !route->examples.empty() &&
                                                     !route->passthrough));
    if (from_examples) {
        const ExampleRequest request{head.target, head.headers};
        serve_example(answer, *route, request, first->params, rules.scopes(), *state.secrets);
    } else if (mode == MockMode::mock) {
        answer = mock_error_response(404, "no_route", "no route matches this request", TrafficSource::mock);
    } else {
        const std::string* upstream = route ? upstream_of(rules, *route) : (rules.upstream ? &*rules.upstream : nullptr);
        if (upstream == nullptr) {
            answer = mock_error_response(502, "upstream_not_found", no_upstream_message, TrafficSource::error);
        } else {
            return ProxyCall{*upstream, first ? first->remainder : std::nullopt, route};
        }
    }
    if (route) name_route(answer, *route);
    return std::nullopt;
}

// Steps after the body was read: latency, chaos, matching and the answer.
base::Task<MockResponse> answer_request(const std::shared_ptr<MockServerState>& state, const CompiledMockRules& rules,
                                        const MockRequestHead& head, const std::string& path, const std::string& body) {
    if (rules.mock.latency_ms) {
        std::uint64_t ms = 0;
        if (const auto* fixed = std::get_if<std::uint64_t>(&*rules.mock.latency_ms)) {
            ms = *fixed;
        } else {
            const auto& range = std::get<model::LatencyRange>(*rules.mock.latency_ms);
            ms = uniform_between(range.min, range.max);
        }
        if (ms > 0) co_await wait_ms(ms);
    }
    MockResponse answer;
    std::optional<ProxyCall> call = route_request(*state, rules, head, path, answer);
    if (!call) co_return answer;
    answer = co_await proxy_upstream(state, call->upstream, head, body, call->remainder);
    if (call->route) name_route(answer, *call->route);
    co_return answer;
}

constexpr std::string_view host_message = "requests must use localhost or an IP address as host";

// The room of an answer kept for the next one at most; a larger answer's is given back.
constexpr std::size_t kept_answer_body_room = 64 * 1024;

void assign_optional(std::optional<std::string>& to, const std::optional<std::string>& from) {
    if (!from) {
        to.reset();
    } else if (to) {
        to->assign(*from);
    } else {
        to.emplace(*from);
    }
}

// Fills the traffic entry of an answered request, over what `x` held and in its room.
void fill_traffic_entry(MockExchange& x, MockServerState& state, const MockRequestHead& head,
                        std::chrono::steady_clock::time_point start, std::string_view path, std::string_view body,
                        const MockResponse& answer) {
    MockTrafficEvent& event = x.event;
    event.session_id = state.session_id;
    event.id = state.next_exchange_id.fetch_add(1);
    // Texts from the wire go to the front end as JSON, so they are made valid UTF-8 as header
    // values are; the method is a token and so ASCII already.
    event.method.assign(head.method);
    assign_wire_text(event.path, path);
    assign_optional(event.route, answer.route);
    assign_optional(event.request_path, answer.request_path);
    event.status = answer.status;
    event.source = answer.source;
    event.duration_ms = elapsed_ms(start);
    event.recorded = false;
    event.record_error.reset();
    event.at_unix_ms = unix_time_ms();
    if (const std::size_t mark = head.target.find('?'); mark != std::string::npos) {
        if (!event.query) event.query.emplace();
        assign_wire_text(*event.query, std::string_view(head.target).substr(mark + 1));
    } else {
        event.query.reset();
    }
    assign_headers_to_pairs(x.request.headers, head.headers);
    assign_traffic_body_text(x.request.body, body);
    x.response.headers = answer.headers;
    assign_traffic_body_text(x.response.body, answer.body);
    if (answer.upstream_url) {
        if (!x.upstream_url) x.upstream_url.emplace();
        assign_wire_text(*x.upstream_url, mask_url_password(*answer.upstream_url));
    } else {
        x.upstream_url.reset();
    }
}

}  // namespace

bool check_mock_host(const HeaderPairs& headers) {
    const auto found = std::ranges::find_if(headers, [](const auto& h) {
        return h.first.size() == 4 && base::ascii_iequals(h.first, "host");
    });
    if (found == headers.end()) return true;
    const std::string_view value = found->second;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    const auto host = authority_host(value);
    if (!host) return false;
    if (base::ascii_iequals(*host, "localhost")) return true;
    if (host->size() > 10 && base::ascii_iequals(host->substr(host->size() - 10), ".localhost")) return true;
    if (host->size() > 1 && host->starts_with('[') && host->ends_with(']')) {
        return is_ip_address(std::string(host->substr(1, host->size() - 2)));
    }
    return is_ip_address(std::string(*host));
}

std::string_view target_path(std::string_view target) {
    if (target.starts_with('/')) return target.substr(0, target.find('?'));
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = target.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("?#"));
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return "/";
        return rest.substr(slash);
    }
    return {};
}

std::optional<std::string> target_query(std::string_view target) {
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    return std::string(target.substr(mark + 1));
}

bool answer_mock_request_at_once(const std::shared_ptr<MockServerState>& state, const MockRequestHead& head,
                                 RulesSnapshot& snapshot, const AnswerSender& send) {
    // Only examples answer in mode "mock": no pass-through, and so no recording, to wait for.
    if (state->config.mode != MockMode::mock) return false;
    const auto start = std::chrono::steady_clock::now();
    const std::string_view path = target_path(head.target);
    // The answer, the traffic entry that a store gives back and the event text that it swaps
    // out are kept by the thread for its next request answered here, with their room: such a
    // request then allocates nothing for them. With the connection's kept head: 4.3 allocations
    // a request against 18.3 with fresh ones, 14.9k instructions against 17.8k, CPU per request
    // 0.95, 0.93 and 0.90 of that without at 64, 256 and 1,024 connections (bench_mock_server's
    // load, two cores, medians of 15 to 31 rounds taken in turn).
    struct Kept {
        MockResponse answer;
        std::unique_ptr<MockExchange> entry;
        std::string event_text;
    };
    thread_local Kept kept;
    MockResponse& answer = kept.answer;
    if (!check_mock_host(head.headers)) {
        answer = mock_error_response(403, "host_not_allowed", host_message, TrafficSource::error);
    } else {
        const CompiledMockRules* rules = snapshot.current(*state).get();
        if (rules->mock.latency_ms) return false;
        // In mode "mock" every answer is made here: there is no call to make.
        static_cast<void>(route_request(*state, *rules, head, path, answer));
    }
    // The answer is sent as built, or the fallback in its place; the entry keeps it as built.
    if (can_send(answer)) {
        send(answer.status, answer.headers, answer.body);
    } else {
        const HttpAnswer fallback = fallback_answer();
        send(fallback.status, fallback.headers, fallback.body);
    }
    if (!kept.entry) kept.entry = std::make_unique<MockExchange>();
    fill_traffic_entry(*kept.entry, *state, head, start, path, {}, answer);
    store_traffic(*state, kept.entry, kept.event_text);
    // A large answer's room is not kept for the small ones that usually follow.
    if (answer.body.capacity() > kept_answer_body_room) std::string().swap(answer.body);
    if (kept.event_text.capacity() > kept_event_text_room) std::string().swap(kept.event_text);
    return true;
}

base::Task<HttpAnswer> handle_mock_request(std::shared_ptr<MockServerState> state, MockRequestHead head,
                                           BodyReader read_body) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path(target_path(head.target));
    std::string body;
    MockResponse answer;
    if (!check_mock_host(head.headers)) {
        answer = mock_error_response(403, "host_not_allowed", host_message, TrafficSource::error);
    } else {
        const std::shared_ptr<const CompiledMockRules> rules = state->rules();
        BodyRead read{std::string()};
        // Awaited in a statement of its own: g++ 12 mishandles the temporaries of a co_await
        // inside a conditional expression.
        if (read_body) read = co_await read_body();
        if (!read && read.error() == 413) {
            answer = mock_error_response(413, "body_too_large", "request body exceeds 32 MB", TrafficSource::error);
        } else if (!read) {
            // Chunked framing the server could not take: a bare status, as for a broken head.
            answer.status = read.error();
            answer.source = TrafficSource::error;
        } else {
            body = std::move(*read);
            answer = co_await answer_request(state, *rules, head, path, body);
        }
    }

    MockExchange exchange;
    fill_traffic_entry(exchange, *state, head, start, path, body, answer);
    if (state->record && answer.source == TrafficSource::proxy && answer.status >= 200 && answer.status <= 299) {
        auto job = [state, copy = exchange]() { return record_exchange(*state, copy, true); };
        try {
            auto recorded = co_await state->runtime.run_blocking(base::Work::file, std::move(job));
            if (recorded) {
                exchange.event.recorded = true;
            } else {
                exchange.event.record_error = recorded.error().message;
            }
        } catch (const std::exception& e) {
            exchange.event.record_error = std::string("recording task failed: ") + e.what();
        } catch (...) {
            exchange.event.record_error = "recording task failed: unknown failure";
        }
    }
    store_traffic(*state, std::move(exchange));
    co_return build_mock_response(std::move(answer));
}

}  // namespace kv::mock
