/*
 * Compiles a collection into the rules a mock session answers with, or returns the first failure.
 * Loading lays the drafts over the collection, then validation checks the settings, moves the
 * variables and mock settings into the result, looks for the real API and builds the routes. The
 * order matters: the scopes used for resolving point into the result, so its variables must be in
 * place before they are made. Upstream texts, whether set explicitly, read from a request or taken
 * from a variable, pass the same check, so they can be compared as plain strings afterwards.
 */
#include "mock/rules.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "model/template_url.hpp"

namespace kv::mock {

namespace {

constexpr std::string_view config_error = "mock_config_error";

// Strips every trailing slash, so "/v1//" becomes "/v1" and a bare "/" becomes empty.
std::string_view rules_without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool local_ipv4(std::uint32_t address) { return (address >> 24) == 127 || address == 0; }

// The origin of a request URL as written, or "{{name}}" for a leading variable; empty when the URL
// names neither.
std::string upstream_candidate(std::string_view url) {
    url = base::trim_unicode_space(url);
    url = url.substr(0, url.find('#'));
    const model::TemplateUrl parts = model::parse_template_url(url);
    // A leading variable wins over an origin and stays unresolved here; validate_upstream resolves
    // it, so a path in its value is kept.
    if (parts.base_variable) return "{{" + *parts.base_variable + "}}";
    return parts.origin;
}

// The path of the explicit upstream setting, for base prefixes; nothing when it does not resolve
// to an absolute URL (never an error, so mode "mock" never reports a broken setting).
std::optional<std::string> upstream_path(const model::MockRules& mock, const vars::VariableScopes& scopes,
                                         const vars::SecretStore& secrets) {
    if (!mock.upstream) return std::nullopt;
    // Unlike in validate_upstream, a failure to resolve or parse is dropped, and the routes then
    // simply get no prefix from this setting.
    const auto resolved = vars::resolve_template(*mock.upstream, scopes, secrets);
    if (!resolved) return std::nullopt;
    const auto parsed = base::parse_url(*resolved);
    if (!parsed) return std::nullopt;
    return std::string(rules_without_trailing_slashes(parsed->pathname()));
}

}  // namespace

vars::VariableScopes CompiledMockRules::scopes() const {
    vars::VariableScopes scopes;
    // Both pointers lead into this object, so the scopes must not outlive it, nor be used for a
    // copy or moved-to rules object.
    scopes.environment = environment_variables ? &*environment_variables : nullptr;
    scopes.collection = &collection_variables;
    return scopes;
}

bool is_local_host(const base::Host& host) {
    switch (host.kind) {
        case base::HostKind::domain: {
            // Trailing dots go first, so "localhost." counts as local. The dot in ".localhost"
            // keeps a name like "mylocalhost" out.
            const std::string_view name = [&] {
                std::string_view n = host.text;
                while (!n.empty() && n.back() == '.') n.remove_suffix(1);
                return n;
            }();
            return name == "localhost" || name.ends_with(".localhost");
        }
        case base::HostKind::ipv4:
            return local_ipv4(host.ipv4);
        case base::HostKind::ipv6: {
            const auto& p = host.ipv6;
            // The first five of the eight 16-bit groups are zero in every local form; the sixth
            // tells :: and ::1 (0) from an IPv4-mapped address (0xffff).
            const bool leading_zero = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t v) { return v == 0; });
            if (leading_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;
            if (leading_zero && p[5] == 0xffff) {
                return local_ipv4((static_cast<std::uint32_t>(p[6]) << 16) | p[7]);
            }
            return false;
        }
        default:
            return false;
    }
}

base::Result<std::string> validate_upstream(std::string_view text, const vars::VariableScopes& scopes,
                                            const vars::SecretStore& secrets, std::uint16_t port) {
    auto resolved = vars::resolve_template(base::trim_unicode_space(text), scopes, secrets);
    if (!resolved) return base::fail(std::move(resolved.error()));
    auto parsed = base::parse_url(*resolved);
    if (!parsed) {
        return base::fail(
            base::app_error_with_detail(config_error, "upstream is not a valid URL", std::string(parsed.error().text)));
    }
    base::Url url = std::move(*parsed);
    if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->kind == base::HostKind::empty) {
        return base::fail(base::app_error_new(config_error, "upstream must be an http(s) URL with a host"));
    }
    // Forwarding to this server's own port would loop. Another local port is fine: with the mock
    // on 8080, localhost:3000 passes. A URL without a port is compared by its scheme's default.
    if (is_local_host(*url.host)) {
        const std::uint16_t effective = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
        if (effective == port) {
            return base::fail(
                base::app_error_new(config_error, "upstream points to this mock server; set it to the real API"));
        }
    }
    // Query and fragment must go before the slashes are stripped, or a path like "/v1/?x=1" would
    // keep its slash.
    url.query.reset();
    url.fragment.reset();
    return std::string(rules_without_trailing_slashes(url.href()));
}

base::Result<CompiledMockRules> validate_mock_rules(model::Collection collection,
                                                    const std::optional<std::string>& environment, MockMode mode,
                                                    std::uint16_t port, const vars::SecretStore& secrets) {
    // Refers into the collection, whose settings are moved out below; after that, read rules.mock
    // instead.
    const model::MockRules& mock = collection.meta.mock;
    if (mock.chaos && *mock.chaos > 100) {
        return base::fail(base::app_error_new(config_error, "chaos must be between 0 and 100"));
    }
    if (mock.latency_ms) {
        // Only the range form has bounds to compare; equal bounds pass.
        if (const auto* range = std::get_if<model::LatencyRange>(&*mock.latency_ms); range && range->min > range->max) {
            return base::fail(base::app_error_new(config_error, "latency_ms range min must be <= max"));
        }
    }
    CompiledMockRules rules;
    if (environment) {
        const auto found = std::ranges::find_if(collection.environments,
                                                [&](const model::Environment& e) { return e.name == *environment; });
        if (found == collection.environments.end()) {
            return base::fail(model::environment_not_found(*environment));
        }
        // The collection was taken by value, so moving out of it leaves the caller's own object
        // alone.
        rules.environment_variables = std::move(found->variables);
    }
    rules.collection_variables = std::move(collection.meta.variables);
    rules.mock = std::move(collection.meta.mock);
    const vars::VariableScopes scopes = rules.scopes();

    if (mode != MockMode::mock) {
        // A blank setting counts as none and leads to detection from the requests.
        if (rules.mock.upstream && !base::trim_unicode_space(*rules.mock.upstream).empty()) {
            auto upstream = validate_upstream(*rules.mock.upstream, scopes, secrets, port);
            if (!upstream) return base::fail(std::move(upstream.error()));
            rules.upstream = std::move(*upstream);
        } else {
            for (const model::RequestEntry& entry : collection.requests) {
                const std::string candidate = upstream_candidate(entry.request.url);
                if (candidate.empty()) continue;
                auto upstream = validate_upstream(candidate, scopes, secrets, port);
                // One request with a base URL that fails the check fails the whole compilation;
                // requests that name none are skipped.
                if (!upstream) return base::fail(std::move(upstream.error()));
                rules.request_upstreams.insert_or_assign(entry.path, std::move(*upstream));
            }
            // Duplicates collapse, so many requests on one API leave a single entry.
            std::set<std::string> found;
            for (const auto& [path, text] : rules.request_upstreams) found.insert(text);
            if (found.empty()) {
                // Tried only when no request names a base. An undefined name is skipped, but a
                // defined one that fails the check is an error.
                for (const std::string_view name : {"base_url", "baseUrl", "BASE_URL"}) {
                    if (vars::lookup_variable(scopes, name) == nullptr) continue;
                    auto upstream = validate_upstream("{{" + std::string(name) + "}}", scopes, secrets, port);
                    if (!upstream) return base::fail(std::move(upstream.error()));
                    found.insert(std::move(*upstream));
                }
            }
            if (found.empty()) {
                return base::fail(base::app_error_new(
                    config_error,
                    "No real API base URL found. Set Upstream in Collection settings (e.g. {{base_url}}), or define "
                    "a base URL in your requests or selected environment."));
            }
            // A single base serves as the upstream for all requests. With several, it stays absent
            // and request_upstreams tells them apart, which needs at least one request that names
            // its base.
            if (found.size() == 1) {
                rules.upstream = *found.begin();
            } else if (rules.request_upstreams.empty()) {
                return base::fail(base::app_error_new(
                    config_error,
                    "Several base URL variables are defined, but no request identifies its API. Add a request URL "
                    "or set Upstream in Collection settings."));
            }
        }
    }

    // Runs in mode "mock" too, since incoming paths may carry the prefix whichever mode answers.
    const std::optional<std::string> prefix_path = upstream_path(rules.mock, scopes, secrets);
    rules.routes = build_mock_routes(collection.requests, scopes, secrets, prefix_path);
    // The index holds positions in rules.routes, so it must be rebuilt if that list is ever
    // changed or reordered.
    rules.route_index = RouteIndex(rules.routes);
    return rules;
}

base::Result<CompiledMockRules> load_mock_config(const MockConfig& config, const DraftMap& drafts,
                                                 const vars::SecretStore& secrets) {
    auto collection = model::load_collection(config.root);
    if (!collection) return base::fail(std::move(collection.error()));
    // Drafts go in before validation, so drafted requests get routes and take part in finding the
    // upstream.
    apply_mock_drafts(*collection, drafts);
    return validate_mock_rules(std::move(*collection), config.environment, config.mode, config.port, secrets);
}

}  // namespace kv::mock
