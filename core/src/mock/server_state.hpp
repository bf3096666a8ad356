#pragma once
// The shared state of one running mock session: what the server, every request, the reload,
// the recorder and the mock commands read and change. Lives until its last holder lets it go.
//
// Locks, always taken in this order: `reconfigure` (held by a whole reload, draft change,
// recording, resolve or stop, always inside a blocking-pool job), then `stopped`, then the
// process-wide request write lock, then `drafts`, then the rules lock; `stopped` before
// `traffic`. `stopped` itself is only ever held for a moment, so a recording that runs for a
// while never holds up the requests that store their traffic entries. A stop closes the traffic
// list as well, so that a request storing its entry takes the `traffic` lock alone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/locked.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "mock/broadcast.hpp"
#include "mock/draft.hpp"
#include "mock/rules.hpp"
#include "mock/traffic.hpp"
#include "model/request_file_lock.hpp"
#include "vars/secret_store.hpp"

namespace kv::base {
class Runtime;
}

namespace kv::mock {

// Capacity of a session's traffic broadcast.
inline constexpr std::size_t traffic_broadcast_capacity = 256;

// Gives the HTTP client of the pass-through for an upstream URL (by the TLS profile of its host).
class UpstreamClientSource {
public:
    virtual ~UpstreamClientSource() = default;
    virtual base::Result<http::SharedClient> client_for_url(const std::string& url) const = 0;
};

// Events go out as their compact JSON text, made once by the request that stores the entry.
using TrafficBroadcast = Broadcast<std::string>;
// The room of an event's text that its holders keep for the next one at most.
inline constexpr std::size_t kept_event_text_room = 16 * 1024;

struct MockServerState {
    MockServerState(MockConfig config_, std::uint64_t session_id_, bool record_,
                    std::shared_ptr<const vars::SecretStore> secrets_,
                    std::shared_ptr<const UpstreamClientSource> upstream_clients_, base::Runtime& runtime_,
                    model::RequestFileLock& request_write_lock_, CompiledMockRules first_rules)
        : config(std::move(config_)),
          session_id(session_id_),
          record(record_),
          secrets(std::move(secrets_)),
          upstream_clients(std::move(upstream_clients_)),
          runtime(runtime_),
          request_write_lock(request_write_lock_),
          events(traffic_broadcast_capacity),
          rules_(std::make_shared<const CompiledMockRules>(std::move(first_rules))) {}

    // root, environment, mode and the port actually bound.
    const MockConfig config;
    const std::uint64_t session_id;
    const bool record;
    const std::shared_ptr<const vars::SecretStore> secrets;
    const std::shared_ptr<const UpstreamClientSource> upstream_clients;
    base::Runtime& runtime;
    model::RequestFileLock& request_write_lock;

    TrafficBroadcast::Sender events;
    std::mutex reconfigure;
    base::Locked<bool> stopped;
    base::Locked<TrafficList> traffic;
    std::atomic<std::uint64_t> next_exchange_id{1};
    base::Locked<DraftMap> drafts;
    std::atomic<std::uint64_t> next_revision{1};

    // The current rules; a request keeps the snapshot it took for as long as it runs.
    std::shared_ptr<const CompiledMockRules> rules() const {
        std::shared_lock lock(rules_mutex_);
        return rules_;
    }
    void replace_rules(CompiledMockRules rules) {
        auto next = std::make_shared<const CompiledMockRules>(std::move(rules));
        std::unique_lock lock(rules_mutex_);
        rules_.swap(next);
        rules_version_.fetch_add(1, std::memory_order_release);
        // The old rules go when `next` does, outside the lock.
        lock.unlock();
    }
    // Counts the swaps of the rules; it changes after the new rules are in place.
    std::uint64_t rules_version() const { return rules_version_.load(std::memory_order_acquire); }
    bool is_stopped() { return *stopped.lock(); }
    // Marks the session stopped and closes its traffic list: no entry or event is stored after.
    void mark_stopped() {
        *stopped.lock() = true;
        traffic.lock()->close();
    }

private:
    mutable std::shared_mutex rules_mutex_;
    std::shared_ptr<const CompiledMockRules> rules_;
    std::atomic<std::uint64_t> rules_version_{0};
};

// The rules as one holder (a connection) last took them, taken again only once they were
// swapped: most requests then read them with no lock and no count of the shared pointer. The
// snapshot stays what it was while a request holds it.
class RulesSnapshot {
public:
    const std::shared_ptr<const CompiledMockRules>& current(const MockServerState& state) {
        const std::uint64_t version = state.rules_version();
        if (!rules_ || version != version_) {
            rules_ = state.rules();
            version_ = version;
        }
        return rules_;
    }

private:
    std::shared_ptr<const CompiledMockRules> rules_;
    std::uint64_t version_ = 0;
};

// The upstream base URL of the current rules, or none.
std::optional<std::string> current_upstream(const MockServerState& state);

// The URL with the password of its user information shown as "***"; other texts unchanged.
std::string mask_url_password(std::string_view url);

// Stores a finished entry unless the session is stopped (its list closed): appended to the list
// (the oldest dropped past 200) and its event's JSON text sent, both under `traffic`.
void store_traffic(MockServerState& state, MockExchange exchange);
// The same, taking the entry from `entry` (not null) and making the event's text in
// `event_text`. Afterwards `entry` holds the entry the list dropped (null when it had room; the
// caller's own when the session has stopped) and `event_text` the text of an older event, for
// the caller to fill again for its next store, or to let go.
void store_traffic(MockServerState& state, std::unique_ptr<MockExchange>& entry, std::string& event_text);

// Loads the rules again from the session's folder with its drafts and swaps them in; on failure
// the old rules stay. Blocking: call on the blocking pool.
base::Status reload_mock_rules(MockServerState& state);

}  // namespace kv::mock
