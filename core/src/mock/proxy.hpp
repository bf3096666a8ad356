#pragma once
// The pass-through: an incoming request forwarded to the real API and its answer (or the failure
// to get one) turned into a mock answer. Hop-by-hop headers go in neither direction, the real API
// is asked for "identity" encoding, redirects are passed on, not followed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "mock/answer.hpp"
#include "mock/handler.hpp"
#include "mock/server_state.hpp"

namespace kv::mock {

// The upstream text, then the path (the remainder, or the target's path without the upstream's
// own path in front), then "?" and the query when the target has a "?".
std::string build_upstream_url(std::string_view upstream, std::string_view target,
                               const std::optional<std::string>& remainder);

// Removes the hop-by-hop headers (names compared ignoring ASCII case), those that "connection"
// values list among them, and content-length.
void strip_hop_headers(HeaderPairs& headers);

// The real API's answer with source "proxy", or the 502 "upstream_error" whose detail says what
// failed; either way with upstream_url set. Never fails.
base::Task<MockResponse> proxy_upstream(const std::shared_ptr<MockServerState>& state, const std::string& upstream,
                                        const MockRequestHead& head, const std::string& body,
                                        const std::optional<std::string>& remainder);

}  // namespace kv::mock
