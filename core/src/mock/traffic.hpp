#pragma once
// The traffic of a mock session: one entry per answered request, a short event line pushed to
// the front end as "mock:event" and the full exchange (both header lists and bodies) kept in a
// bounded list that the front end opens later. Only in memory, for the life of the session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_write.hpp"
#include "base/result.hpp"
#include "mock/answer.hpp"

namespace kv::mock {

// The largest body text an entry keeps; a longer UTF-8 body is cut at a character boundary.
inline constexpr std::size_t traffic_body_limit = 1'048'576;
// Entries the list keeps; a store beyond it drops the oldest.
inline constexpr std::size_t traffic_capacity = 200;

struct ExchangeBody {
    enum class Kind { text, truncated, binary };
    Kind kind = Kind::text;
    std::string text;        // text and truncated
    std::uint64_t size = 0;  // binary: the whole body's length

    bool operator==(const ExchangeBody&) const = default;
};

struct MockMessage {
    HeaderPairs headers;
    ExchangeBody body;

    bool operator==(const MockMessage&) const = default;
};

struct MockTrafficEvent {
    std::uint64_t session_id = 0;
    std::uint64_t id = 0;
    std::string method;
    std::string path;
    std::optional<std::string> query;  // after "?", absent without one
    std::optional<std::string> route;
    std::optional<std::string> request_path;
    std::uint16_t status = 0;
    TrafficSource source = TrafficSource::mock;
    std::uint64_t duration_ms = 0;
    bool recorded = false;
    std::optional<std::string> record_error;
    std::uint64_t at_unix_ms = 0;

    bool operator==(const MockTrafficEvent&) const = default;
};

struct MockExchange {
    MockTrafficEvent event;  // the query with it
    MockMessage request;
    MockMessage response;
    std::optional<std::string> upstream_url;

    bool operator==(const MockExchange&) const = default;
};

// Text when the bytes are valid UTF-8 (cut to the last character boundary at or before 1 MiB),
// otherwise only the length.
ExchangeBody traffic_body_text(std::string_view bytes);
// The same into `out`, in the room its text already has (unless that room is large).
void assign_traffic_body_text(ExchangeBody& out, std::string_view bytes);

// The bytes as text: unchanged when they are valid UTF-8, else with U+FFFD for each bad sequence.
std::string wire_text(std::string_view bytes);
// The same into `out`, in its room.
void assign_wire_text(std::string& out, std::string_view bytes);

// The pairs with names lower-cased and values made valid UTF-8 (U+FFFD for each bad sequence),
// grouped by name in order of first appearance, each name's values in their own order.
HeaderPairs headers_to_pairs(const HeaderPairs& headers);
// The same into `out`, in the room of the pairs it holds.
void assign_headers_to_pairs(HeaderPairs& out, const HeaderPairs& headers);

// Milliseconds since 1970-01-01 UTC; 0 for a clock set before that.
std::uint64_t unix_time_ms();

// The compact JSON forms; every key always written, absent optionals as null.
void write_json(base::JsonWriter& w, const ExchangeBody& body);
void write_json(base::JsonWriter& w, const MockMessage& message);
void write_json(base::JsonWriter& w, const MockTrafficEvent& event);
void write_json(base::JsonWriter& w, const MockExchange& exchange);

// The event's compact JSON text, the same bytes as write_json gives, appended to `out` without a
// writer's bookkeeping: the event line is made once per request.
void append_event_json(std::string& out, const MockTrafficEvent& event);

// "not_found" "this request is no longer in the traffic list": an entry asked for by its id that
// the list no longer holds.
base::AppError traffic_entry_gone();

// The entries of a session, oldest first, at most traffic_capacity. Once full, a new entry
// takes the place of the oldest, so that storing one allocates nothing of the list's own.
class TrafficList {
public:
    // Stores the entry taken from `entry` (not null). When the list had to make room, `entry`
    // then holds the oldest entry, for the caller to fill again for a later store or to let go
    // after releasing its lock; otherwise it is null.
    void push(std::unique_ptr<MockExchange>& entry);
    std::optional<MockExchange> find(std::uint64_t id) const;
    // Sets `recorded` of the oldest entry with this id; false when none is stored.
    bool mark_recorded(std::uint64_t id);
    // Empties the list; a closed list stays closed.
    void clear() {
        slots_.clear();
        oldest_ = 0;
    }
    // A closed list is one whose session has stopped: nothing is stored in it any more.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }
    std::size_t size() const { return slots_.size(); }
    // A copy of the entries, oldest first.
    std::vector<MockExchange> entries() const;

private:
    // A ring once it holds traffic_capacity entries: the oldest at oldest_. Entries are held by
    // pointer, so that a store moves none of them.
    std::vector<std::unique_ptr<MockExchange>> slots_;
    std::size_t oldest_ = 0;
    bool closed_ = false;

    const MockExchange& at(std::size_t i) const { return *slots_[(oldest_ + i) % slots_.size()]; }
    MockExchange* find_slot(std::uint64_t id);
};

}  // namespace kv::mock
