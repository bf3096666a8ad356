#pragma once
// The compiled rules of a mock session: the collection's mock settings checked once, its routes
// built once, the variables that templates and base prefixes read, and where the real API is.
// Built whole and never changed; a session swaps in a new set on reload, draft change or
// recording.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "mock/draft.hpp"
#include "mock/route.hpp"
#include "model/collection.hpp"
#include "vars/resolve.hpp"
#include "vars/secret_store.hpp"

namespace kv::mock {

// "mock": saved examples only; "hybrid": a route's examples when it has some and is not marked
// passthrough, the real API otherwise; "passthrough": always the real API.
enum class MockMode { mock, hybrid, passthrough };

struct CompiledMockRules {
    // The selected environment's variables; absent without an environment.
    std::optional<model::VariableMap> environment_variables;
    model::MockRules mock;
    std::vector<MockRoute> routes;
    RouteIndex route_index;  // of `routes`
    // The real API's base URL; always absent in mode "mock".
    std::optional<std::string> upstream;
    model::VariableMap collection_variables;
    // The base URL detected for each request that names one (only without an explicit upstream).
    std::map<std::filesystem::path, std::string> request_upstreams;  // paths compare by component

    // Environment and collection variables; no runtime or global ones. Borrows the maps.
    vars::VariableScopes scopes() const;
};

// What a session compiles its rules with.
struct MockConfig {
    std::filesystem::path root;
    std::optional<std::string> environment;
    MockMode mode = MockMode::mock;
    std::uint16_t port = 0;
};

// Whether the host of a parsed URL is this machine: localhost names, 127.x.x.x, 0.0.0.0, ::,
// ::1 and IPv4-mapped forms of those.
bool is_local_host(const base::Host& host);

// The upstream base URL `text` resolved, checked (an http(s) URL with a host that is not this
// mock server) and normalised: no query, no fragment, no trailing "/".
base::Result<std::string> validate_upstream(std::string_view text, const vars::VariableScopes& scopes,
                                            const vars::SecretStore& secrets, std::uint16_t port);

// Checks chaos, latency and the environment, finds the upstream (modes "hybrid" and
// "passthrough" only) and builds the routes. The first failure is the result.
base::Result<CompiledMockRules> validate_mock_rules(model::Collection collection,
                                                    const std::optional<std::string>& environment, MockMode mode,
                                                    std::uint16_t port, const vars::SecretStore& secrets);

// Loads the collection from the session's folder, lays the drafts over it and compiles it.
base::Result<CompiledMockRules> load_mock_config(const MockConfig& config, const DraftMap& drafts,
                                                 const vars::SecretStore& secrets);

}  // namespace kv::mock

template <>
struct kv::base::Enum<kv::mock::MockMode> {
    using M = kv::mock::MockMode;
    static constexpr std::string_view name = "MockMode";
    static constexpr std::array<std::pair<std::string_view, M>, 3> variants{{
        {"mock", M::mock},
        {"hybrid", M::hybrid},
        {"passthrough", M::passthrough},
    }};
};
