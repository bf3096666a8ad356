/*
 * Turns an exchange that the mock server passed on to the real API into an example of a request,
 * and keeps the result as a draft in the session. record_example does the work on plain data: it
 * finds or makes the request, then adds the example. record_exchange surrounds it with state: it
 * loads the collection, lays the drafts over it, and hands the changed draft map to swap_in. The
 * functions that change the map hold `state.reconfigure` from copying it to swapping it in, so two
 * changes cannot overwrite each other. The map's own lock is taken just for short copies, reads
 * and assignments.
 */
#include "mock/record.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "model/naming.hpp"
#include "model/request_json.hpp"
#include "model/request_path.hpp"

namespace kv::mock {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_error = "mock_record_error";

base::AppError record_failure(std::string message) { return base::app_error_from_string(record_error, std::move(message)); }

// application/x-www-form-urlencoded pairs, sorted by name, a later value of a name winning.
model::StringMap form_params(std::string_view query) {
    model::StringMap out;
    // Pluses become spaces before percent-decoding, so that an escaped plus survives: "a+b%2Bc"
    // gives "a b+c". The other order would turn both into spaces.
    const auto decode = [](std::string_view text) {
        std::string plus(text);
        std::ranges::replace(plus, '+', ' ');
        return base::lossy_utf8(base::percent_decode(plus));
    };
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Skips the gaps in "a=1&&b=2". A piece such as "=x" is not empty and is kept under an
        // empty name.
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Only the first "=" splits, so "a=b=c" gives "a" the value "b=c". Without one, `eq` is
        // npos and substr takes the whole piece: "flag" becomes a name with an empty value.
        std::string name = decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

// Also sees requests that exist only as drafts: record_exchange has added them to the collection,
// and a look at the disk would not find them.
bool collection_has(const model::Collection& collection, const fs::path& path) {
    return std::ranges::any_of(collection.requests,
                               [&](const model::RequestEntry& e) { return model::same_path(e.path, path); });
}

bool exists_on_disk(const fs::path& path) {
    // symlink_status does not follow links, so a dangling link still counts as a taken name. With
    // `ec`, an error does not throw.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A new request for an exchange that no route took.
RecordedRequest new_request(const fs::path& root, const model::Collection& collection, const MockExchange& exchange,
                            model::Method method) {
    std::string base;
    if (collection.meta.mock.upstream) {
        std::string_view trimmed = base::trim_unicode_space(*collection.meta.mock.upstream);
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        base = std::string(trimmed);
    }
    const std::string& path = exchange.event.path;
    const std::string candidate = base + path;
    RecordedRequest out;
    model::Request& request = out.request;
    request.url = route_path(candidate) == path ? candidate : path;
    if (exchange.event.query) request.params = form_params(*exchange.event.query);
    request.method = method;
    request.name = std::string(base::enum_name(method)) + " " + request.url;

    const std::string stem = model::request_file_stem(request.name);
    fs::path chosen = model::next_free_request_path(root, "recorded", stem, std::nullopt);
    const std::string chosen_stem = chosen.stem().string();
    // Tests both the collection and the disk, since a draft may have no file and a file may not be
    // in the collection. Collection paths are relative to `root`, hence the join for the disk
    // test. The number is always added to the first stem, so a taken "a" leads to "a-2" and then
    // "a-3", not "a-2-3".
    for (std::size_t n = 2; collection_has(collection, chosen) || exists_on_disk(root / chosen); ++n) {
        chosen = fs::path("recorded") / (chosen_stem + "-" + std::to_string(n) + ".yaml");
    }
    out.path = std::move(chosen);
    return out;
}

// Nesting accepted in a recorded JSON body, as the other JSON readers of outside input.
constexpr std::size_t recorded_json_depth = 128;

// The parsed JSON as a structured value, members in the order the response wrote them.
base::Value to_value(const nlohmann::ordered_json& json) {
    // Recurses once per nesting level. parse_json_body refuses text that is too deep before it
    // calls this, which bounds the stack used.
    switch (json.type()) {
        case nlohmann::ordered_json::value_t::object: {
            base::ValueMap map;
            map.reserve(json.size());
            for (const auto& [key, member] : json.items()) map.emplace_back(base::Value(key), to_value(member));
            return base::Value(std::move(map));
        }
        case nlohmann::ordered_json::value_t::array: {
            base::ValueList list;
            list.reserve(json.size());
            for (const auto& element : json) list.push_back(to_value(element));
            return base::Value(std::move(list));
        }
        case nlohmann::ordered_json::value_t::string:
            return base::Value(json.get<std::string>());
        case nlohmann::ordered_json::value_t::boolean:
            return base::Value(json.get<bool>());
        // The parser stores integers without a minus sign as unsigned and negative ones as signed.
        // Reading each by its own type keeps values above the signed 64-bit range exact.
        case nlohmann::ordered_json::value_t::number_unsigned:
            return base::Value(json.get<std::uint64_t>());
        case nlohmann::ordered_json::value_t::number_integer:
            return base::Value(json.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_float:
            return base::Value(json.get<double>());
        // JSON null ends here and becomes an empty value.
        default:
            return base::Value();
    }
}

// An object or array body of a JSON response, in the response's key order; nothing for a scalar,
// text that is not JSON, or JSON nested deeper than the limit.
std::optional<base::Value> parse_json_body(const std::string& text) {
    // Returning false from the callback merely discards parts of the document and does not report
    // why. The flag records that the limit was passed, so a body with parts cut out is never taken
    // for the whole.
    bool too_deep = false;
    const auto depth_check = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (static_cast<std::size_t>(depth) > recorded_json_depth) too_deep = true;
        return !too_deep;
    };
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // tested below.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, depth_check, false);
    if (too_deep || parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
    return to_value(parsed);
}

// The body as the example keeps it: structured for JSON objects and arrays, otherwise the text as
// received, and nothing for an empty text. `headers` are the ones already filtered by
// keep_recorded_header, so that function must go on letting content-type through.
std::optional<base::Value> recorded_body(const model::StringMap& headers, const std::string& text) {
    for (const auto& [name, value] : headers) {
        // A substring test, so "application/problem+json; charset=utf-8" counts as JSON too.
        if (base::ascii_lower(name) != "content-type" || value.find("json") == std::string::npos) continue;
        if (auto parsed = parse_json_body(text)) return parsed;
        // The first JSON content type settles it. When its text does not parse, or is a scalar
        // such as 42, the body falls through to plain text.
        break;
    }
    if (text.empty()) return std::nullopt;
    return base::Value(text);
}

// Walks the map instead of using its own lookup, because paths are the same here when
// model::same_path says so, not when the keys are equal. The iterator belongs to the map passed in
// and is void once that entry is erased.
std::optional<DraftMap::const_iterator> find_draft(const DraftMap& drafts, const fs::path& path) {
    for (auto it = drafts.begin(); it != drafts.end(); ++it) {
        if (model::same_path(it->first, path)) return it;
    }
    return std::nullopt;
}

// Compiles rules with `drafts` and, when that succeeds, makes both the session's. Called under
// `reconfigure`.
base::Status swap_in(MockServerState& state, DraftMap drafts) {
    auto rules = load_mock_config(state.config, drafts, *state.secrets);
    if (!rules) return base::fail(std::move(rules.error()));
    *state.drafts.lock() = std::move(drafts);
    // The guard of the assignment above was a temporary and is gone by now, so the drafts are not
    // locked while the rules are replaced.
    state.replace_rules(std::move(*rules));
    return {};
}

}  // namespace

bool keep_recorded_header(std::string_view name) {
    // Entries must be lower case, as the name is lowered before the search. A content-length could
    // not be kept anyway: it counts the bytes received, while the body may be stored as a
    // structured value.
    static constexpr std::array<std::string_view, 22> dropped{
        "age",          "nel",           "via",           "date",           "etag",
        "vary",         "pragma",        "server",        "alt-svc",        "expires",
        "upgrade",      "report-to",     "connection",    "keep-alive",     "set-cookie",
        "x-powered-by", "cache-control", "last-modified", "server-timing",  "content-length",
        "transfer-encoding", "reporting-endpoints"};
    const std::string lower = base::ascii_lower(name);
    if (std::ranges::find(dropped, lower) != dropped.end()) return false;
    return !lower.starts_with("cf-") && !lower.starts_with("x-ratelimit-");
}

// Changes neither session nor disk. The refusals come first, then the choice of the request, then
// the example, whose name depends on the examples already there.
base::Result<RecordedRequest> record_example(const fs::path& root, const model::Collection& collection,
                                             const MockExchange& exchange, bool automatic) {
    const MockTrafficEvent& event = exchange.event;
    if (event.source != TrafficSource::proxy) return base::fail(record_failure("only real API responses can be recorded"));
    if (exchange.response.body.kind != ExchangeBody::Kind::text) {
        return base::fail(record_failure("response body is too large or binary to record"));
    }
    const auto method = model::parse_method(event.method);
    if (!method) return base::fail(record_failure("method " + event.method + " cannot be recorded"));

    RecordedRequest out;
    // The exchange names the request that answered it. It must still exist with the same method;
    // otherwise recording fails instead of attaching the answer to some other request.
    if (event.request_path) {
        const fs::path wanted(*event.request_path);
        const auto found = std::ranges::find_if(collection.requests, [&](const model::RequestEntry& e) {
            return model::same_path(e.path, wanted) && e.request.method == *method;
        });
        if (found == collection.requests.end()) {
            return base::fail(
                record_failure("the matched request was removed or changed; send the request again before recording"));
        }
        out.path = found->path;
        out.request = found->request;
    } else {
        // No request was matched at the time, but one may fit by now. Of two unmatched calls to
        // GET /users, the first recording makes the request and the second finds it here and adds
        // to it. The first fit in collection order wins.
        const auto found = std::ranges::find_if(collection.requests, [&](const model::RequestEntry& e) {
            return match_route(route_from_request(e.request), *method, event.path).has_value();
        });
        if (found != collection.requests.end()) {
            out.path = found->path;
            out.request = found->request;
        } else {
            out = new_request(root, collection, exchange, *method);
        }
    }

    model::Example example;
    example.status = event.status;
    for (const auto& [name, value] : exchange.response.headers) {
        if (keep_recorded_header(name)) example.headers.insert_or_assign(name, value);
    }
    example.body = recorded_body(example.headers, exchange.response.body.text);

    std::vector<model::Example>& examples = out.request.examples;
    std::optional<std::size_t> first_removed;
    std::size_t removed = 0;
    if (automatic) {
        // The index stands still after an erase, because the next example has moved into its
        // place. With statuses 200, 404, 200 and a new 200, both old ones go, `removed` is 2 and
        // the new example takes index 0, before the 404.
        for (std::size_t i = 0; i < examples.size();) {
            if (examples[i].status == example.status) {
                if (!first_removed) first_removed = i;
                examples.erase(examples.begin() + static_cast<std::ptrdiff_t>(i));
                ++removed;
            } else {
                ++i;
            }
        }
    }
    const std::string start = "Recorded " + std::to_string(example.status);
    example.name = start;
    // Runs after the removal, so a replaced example's name is free again. When "Recorded 200" is
    // taken, the next names are "Recorded 200 2" and "Recorded 200 3".
    for (std::size_t n = 2; std::ranges::any_of(examples, [&](const model::Example& e) { return e.name == example.name; });
         ++n) {
        example.name = start + " " + std::to_string(n);
    }
    if (first_removed) {
        // The index is still valid: nothing before it was removed, so it is at most the size of
        // the list.
        examples.insert(examples.begin() + static_cast<std::ptrdiff_t>(*first_removed), example);
    } else {
        examples.push_back(example);
    }
    out.outcome = RecordOutcome{std::move(example), out.path, removed};
    return out;
}

base::Result<RecordOutcome> record_exchange(MockServerState& state, const MockExchange& exchange, bool automatic) {
    // Taken before `request_write_lock` and held to the end, so the copy of the drafts below stays
    // current until swap_in replaces the map.
    std::lock_guard reconfigure(state.reconfigure);
    // stop_mock_state sets the mark under the same lock, so a recording that was waiting for it
    // sees the stop here and adds no draft.
    if (state.is_stopped()) return base::fail(base::app_error_new("mock_stopped", "the mock server has stopped"));
    std::lock_guard write_lock(state.request_write_lock);
    auto collection = model::load_collection(state.config.root);
    if (!collection) return base::fail(std::move(collection.error()));
    DraftMap drafts = *state.drafts.lock();
    // The examples as the files hold them. They must be copied before apply_mock_drafts, which
    // overwrites the examples in the collection.
    std::map<fs::path, std::vector<model::Example>> on_disk;
    for (const model::RequestEntry& entry : collection->requests) on_disk.emplace(entry.path, entry.request.examples);
    apply_mock_drafts(*collection, drafts);

    auto recorded = record_example(state.config.root, *collection, exchange, automatic);
    if (!recorded) return base::fail(std::move(recorded.error()));

    std::optional<std::vector<model::Example>> saved;
    bool fields_from_file = false;
    // A draft made on top of another inherits its `saved_examples` and origin. The request found
    // above already carries the earlier draft's examples, so it cannot tell what the file held.
    if (const auto existing = find_draft(drafts, recorded->path)) {
        saved = (*existing)->second.saved_examples;
        fields_from_file = (*existing)->second.fields_from_file;
        // Erased because the old key may be spelled differently from the new path while being the
        // same path; inserting alone could leave two drafts for one request.
        drafts.erase(*existing);
    } else {
        // The first draft of a request that has a file takes its examples from that file. If
        // neither branch finds anything the request is new and `saved` stays empty, which
        // apply_mock_drafts reads as leave to add the whole request.
        const auto disk = std::ranges::find_if(on_disk, [&](const auto& e) { return model::same_path(e.first, recorded->path); });
        if (disk != on_disk.end()) {
            saved = disk->second;
            fields_from_file = true;
        }
    }
    // A failed swap leaves this number unused. Gaps do no harm in resolve_recording, which
    // compares revisions for equality.
    const std::uint64_t revision = state.next_revision.fetch_add(1);
    const fs::path path = recorded->path;
    drafts.insert_or_assign(path, RecordingDraft{path, std::move(recorded->request), std::move(saved), revision,
                                                 fields_from_file});
    if (auto swapped = swap_in(state, std::move(drafts)); !swapped) return base::fail(std::move(swapped.error()));
    return std::move(recorded->outcome);
}

base::Result<RecordOutcome> record_from_traffic(MockServerState& state, std::uint64_t id) {
    // Copies the exchange out, so the traffic lock is free again before the slow work of recording
    // starts.
    std::optional<MockExchange> exchange = state.traffic.lock()->find(id);
    if (!exchange) return base::fail(traffic_entry_gone());
    // Not automatic: earlier examples of the same status stay and the new one gets a numbered
    // name. The entry is marked only after this succeeds.
    auto outcome = record_exchange(state, *exchange, false);
    if (!outcome) return outcome;
    state.traffic.lock()->mark_recorded(id);
    return outcome;
}

std::optional<model::Request> recorded_draft_request(MockServerState& state, const fs::path& path) {
    // Held until the request has been copied out, since the iterator points into the session's own
    // map.
    auto drafts = state.drafts.lock();
    const auto existing = find_draft(*drafts, path);
    if (!existing || !(*existing)->second.fields_from_file) return std::nullopt;
    return (*existing)->second.request;
}

// Gives copies, usable after the lock is gone. It must not take `reconfigure`, which
// stop_mock_state already holds when it calls this.
std::vector<RecordingDraft> list_recordings(MockServerState& state) {
    std::vector<RecordingDraft> out;
    auto drafts = state.drafts.lock();
    out.reserve(drafts->size());
    for (const auto& [path, draft] : *drafts) out.push_back(draft);
    return out;
}

base::Result<bool> resolve_recording(MockServerState& state, const fs::path& path, std::uint64_t revision) {
    std::lock_guard reconfigure(state.reconfigure);
    DraftMap drafts = *state.drafts.lock();
    if (const auto existing = find_draft(drafts, path)) {
        // Guards against dropping newer work: if the caller handled revision 5 and a recording has
        // since made revision 6, the draft stays and the caller gets false.
        if ((*existing)->second.revision != revision) return false;
        drafts.erase(*existing);
    }
    // Reached without a draft as well, so the rules are compiled anew in that case too.
    if (auto swapped = swap_in(state, std::move(drafts)); !swapped) return base::fail(std::move(swapped.error()));
    return true;
}

base::Status set_mock_drafts(MockServerState& state, const std::vector<RecordingDraft>& list) {
    std::lock_guard reconfigure(state.reconfigure);
    DraftMap drafts;
    for (const RecordingDraft& draft : list) {
        // Removes an equal path in another spelling, which insert_or_assign would keep as a second
        // entry.
        if (const auto existing = find_draft(drafts, draft.path)) drafts.erase(*existing);
        drafts.insert_or_assign(draft.path, draft);
    }
    // Worked out before the map is moved away, but stored only after the swap succeeds. An empty
    // list gives 0, so the next revision is 1.
    std::uint64_t highest = 0;
    for (const auto& [path, draft] : drafts) highest = std::max(highest, draft.revision);
    if (auto swapped = swap_in(state, std::move(drafts)); !swapped) return swapped;
    state.next_revision.store(highest + 1);
    return {};
}

std::vector<RecordingDraft> stop_mock_state(MockServerState& state) {
    std::lock_guard reconfigure(state.reconfigure);
    // Marked before the drafts are listed and under the lock, so no recording can add one after
    // the list is made.
    state.mark_stopped();
    return list_recordings(state);
}

}  // namespace kv::mock
