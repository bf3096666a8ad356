/*
 * Turns the raw parts of a request and its answer into texts fit for JSON, writes them as JSON,
 * and keeps the latest exchanges in a ring. The assign functions fill objects that may have been
 * used before and reuse their room. This fits the list: once it is full, a push hands the oldest
 * exchange back to the caller. The list's methods take no lock themselves, so callers must hold
 * the one around it.
 */
#include "mock/traffic.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <unordered_map>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kv::mock {

namespace {

void write_optional(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
}

// The room a kept text may go on holding for the next one: a large body's is given back.
constexpr std::size_t kept_text_room = 64 * 1024;

void assign_kept(std::string& out, std::string_view text) {
    // A plain assign would keep the large buffer. A string with 1 MB of room given 100 bytes is
    // replaced by a fresh one, and the old buffer is freed with the temporary; given 100 KB, it is
    // reused.
    if (out.capacity() > kept_text_room && text.size() <= kept_text_room) {
        std::string(text).swap(out);
    } else {
        out.assign(text);
    }
}

// Sets pair `n` of `out`, growing the list when it has fewer: the name lower-cased, the value as
// text.
void put_pair(HeaderPairs& out, std::size_t n, std::string_view name, std::string_view value) {
    if (n == out.size()) out.emplace_back();
    auto& [to_name, to_value] = out[n];
    to_name.assign(name);
    for (char& c : to_name) c = base::ascii_lower(c);
    assign_wire_text(to_value, value);
}

// headers_to_pairs for long lists: each name's positions, the names in order of first appearance.
void assign_grouped(HeaderPairs& out, const HeaderPairs& headers) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // try_emplace leaves a known name alone; for a new one, groups.size() is the index of the
        // group about to be added. Accept, Host, accept gives the groups {0, 2} and {1}.
        auto [it, added] = group_of.try_emplace(base::ascii_lower(headers[i].first), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    std::size_t n = 0;
    for (const auto& positions : groups) {
        for (const std::size_t i : positions) put_pair(out, n++, headers[i].first, headers[i].second);
    }
    out.resize(n);
}

}  // namespace

std::string wire_text(std::string_view bytes) {
    return base::is_valid_utf8(bytes) ? std::string(bytes) : base::lossy_utf8(bytes);
}

void assign_wire_text(std::string& out, std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) {
        assign_kept(out, bytes);
    } else {
        out = base::lossy_utf8(bytes);
    }
}

ExchangeBody traffic_body_text(std::string_view bytes) {
    ExchangeBody body;
    assign_traffic_body_text(body, bytes);
    return body;
}

void assign_traffic_body_text(ExchangeBody& out, std::string_view bytes) {
    // Cleared first because `out` may hold a binary body's size from an earlier use. The text and
    // truncated kinds leave it 0, so a cut body does not tell its full length.
    out.size = 0;
    if (!base::is_valid_utf8(bytes)) {
        out.kind = ExchangeBody::Kind::binary;
        out.size = bytes.size();
        assign_kept(out.text, {});
        return;
    }
    if (bytes.size() <= traffic_body_limit) {
        out.kind = ExchangeBody::Kind::text;
        assign_kept(out.text, bytes);
        return;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // limit - 1, the byte at the limit is such a one, so n steps back once and the character is
    // left out whole. Reading bytes[n] is in range because the body is longer than the limit.
    std::size_t n = traffic_body_limit;
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
    out.kind = ExchangeBody::Kind::truncated;
    assign_kept(out.text, bytes.substr(0, n));
}

HeaderPairs headers_to_pairs(const HeaderPairs& headers) {
    HeaderPairs out;
    out.reserve(headers.size());
    assign_headers_to_pairs(out, headers);
    return out;
}

void assign_headers_to_pairs(HeaderPairs& out, const HeaderPairs& headers) {
    // Each distinct name in order of first appearance, then all values of that name. A request
    // has few headers, so the names are matched by a scan and nothing but the result is
    // allocated; `taken` marks the headers already written. Longer lists are grouped by a map.
    if (headers.size() > 64) return assign_grouped(out, headers);
    // One bit per header: a shift by 64 or more is undefined, so longer lists must not reach this
    // scan. `out` must not be the list being read, as it is overwritten along the way.
    std::uint64_t taken = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (taken & (std::uint64_t{1} << i)) continue;
        const std::string_view name = headers[i].first;
        // Starts at i itself, so the first header of a group is written by the same step. Accept,
        // Host, accept comes out as accept, accept, host; the third header is then skipped by its
        // bit.
        for (std::size_t j = i; j < headers.size(); ++j) {
            if ((taken & (std::uint64_t{1} << j)) || !base::ascii_iequals(headers[j].first, name)) continue;
            taken |= std::uint64_t{1} << j;
            // Each pair carries its group's first spelling, lower-cased.
            put_pair(out, n++, name, headers[j].second);
        }
    }
    // Drops pairs left over from an earlier, longer list.
    out.resize(n);
}

std::uint64_t unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would turn a negative count into a
    // huge one.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void write_json(base::JsonWriter& w, const ExchangeBody& body) {
    w.begin_object();
    switch (body.kind) {
        case ExchangeBody::Kind::text:
            w.member("kind", "text").member("value", body.text);
            break;
        case ExchangeBody::Kind::truncated:
            w.member("kind", "truncated").member("value", body.text);
            break;
        case ExchangeBody::Kind::binary:
            // Here `value` is the size in bytes, where the other kinds write text, so readers must
            // look at `kind` first.
            w.member("kind", "binary").member("value", body.size);
            break;
    }
    w.end_object();
}

void write_json(base::JsonWriter& w, const MockMessage& message) {
    w.begin_object();
    w.key("headers").begin_array();
    for (const auto& [name, value] : message.headers) w.begin_array().string(name).string(value).end_array();
    w.end_array();
    w.member("body", message.body);
    w.end_object();
}

void write_json(base::JsonWriter& w, const MockTrafficEvent& e) {
    w.begin_object();
    w.member("sessionId", e.session_id);
    w.member("id", e.id);
    w.member("method", e.method);
    w.member("path", e.path);
    write_optional(w, "query", e.query);
    write_optional(w, "route", e.route);
    write_optional(w, "requestPath", e.request_path);
    w.member("status", e.status);
    w.member("source", e.source);
    w.member("durationMs", e.duration_ms);
    w.member("recorded", e.recorded);
    write_optional(w, "recordError", e.record_error);
    w.member("atUnixMs", e.at_unix_ms);
    w.end_object();
}

void write_json(base::JsonWriter& w, const MockExchange& x) {
    w.begin_object();
    w.member("event", x.event);
    write_optional(w, "query", x.event.query);
    w.member("request", x.request);
    w.member("response", x.response);
    write_optional(w, "upstreamUrl", x.upstream_url);
    w.end_object();
}

namespace {

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit number has 20 digits, so the buffer suffices and the error code of
    // to_chars needs no check.
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) base::append_json_string(out, *value);
    else out += std::string_view("null");
}

}  // namespace

// Writes the same members in the same order as write_json does for an event, but straight into a
// string whose room can be reused; a change to one has to be made in the other.
void append_event_json(std::string& out, const MockTrafficEvent& e) {
    using namespace std::string_view_literals;
    out.reserve(out.size() + 186 + e.method.size() + e.path.size() + (e.query ? e.query->size() : 0) +
                (e.route ? e.route->size() : 0) + (e.request_path ? e.request_path->size() : 0));
    out += "{\"sessionId\":"sv;
    append_number(out, e.session_id);
    out += ",\"id\":"sv;
    append_number(out, e.id);
    out += ",\"method\":"sv;
    base::append_json_string(out, e.method);
    out += ",\"path\":"sv;
    base::append_json_string(out, e.path);
    out += ",\"query\":"sv;
    append_optional(out, e.query);
    out += ",\"route\":"sv;
    append_optional(out, e.route);
    out += ",\"requestPath\":"sv;
    append_optional(out, e.request_path);
    out += ",\"status\":"sv;
    append_number(out, e.status);
    out += ",\"source\":"sv;
    base::append_json_string(out, base::enum_name(e.source));
    out += ",\"durationMs\":"sv;
    append_number(out, e.duration_ms);
    out += e.recorded ? ",\"recorded\":true"sv : ",\"recorded\":false"sv;
    out += ",\"recordError\":"sv;
    append_optional(out, e.record_error);
    out += ",\"atUnixMs\":"sv;
    append_number(out, e.at_unix_ms);
    out += '}';
}

void TrafficList::push(std::unique_ptr<MockExchange>& entry) {
    if (slots_.size() < traffic_capacity) {
        if (slots_.capacity() == 0) slots_.reserve(traffic_capacity);
        slots_.push_back(std::move(entry));
        entry.reset();
        return;
    }
    // The list is full: the newest entry takes the slot of the oldest, and the slot after it
    // becomes the oldest. With 200 slots, 199 + 1 wraps to 0.
    slots_[oldest_].swap(entry);
    oldest_ = (oldest_ + 1) % slots_.size();
}

// Searches from the oldest entry on. The pointer must not be used once the list's lock is
// released, as a later push may hand that exchange away.
MockExchange* TrafficList::find_slot(std::uint64_t id) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        MockExchange& x = *slots_[(oldest_ + i) % slots_.size()];
        if (x.event.id == id) return &x;
    }
    return nullptr;
}

std::optional<MockExchange> TrafficList::find(std::uint64_t id) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (at(i).event.id == id) return at(i);
    }
    return std::nullopt;
}

// False when the id is not in the list, such as after newer entries pushed it out. The stored
// entry changes, but not the event text already sent for it.
bool TrafficList::mark_recorded(std::uint64_t id) {
    MockExchange* found = find_slot(id);
    if (found == nullptr) return false;
    found->event.recorded = true;
    return true;
}

// Copies the exchanges, so that the caller can go on using them after releasing the lock.
std::vector<MockExchange> TrafficList::entries() const {
    std::vector<MockExchange> out;
    out.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) out.push_back(at(i));
    return out;
}

base::AppError traffic_entry_gone() {
    return base::app_error_new("not_found", "this request is no longer in the traffic list");
}

}  // namespace kv::mock
