#pragma once
// Recording real answers as examples. A recording writes no file: it makes a draft, the request
// as it would look with the new example, that the session keeps and routes with at once, and that
// the front end saves through the ordinary request save. The draft map also holds the unsaved
// edits the front end hands to mock_start. Every change of the map recompiles the rules; a
// failed compilation leaves map and rules as they were.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mock/draft.hpp"
#include "mock/server_state.hpp"
#include "mock/traffic.hpp"
#include "model/collection.hpp"

namespace kv::mock {

struct RecordOutcome {
    model::Example example;
    std::filesystem::path path;
    // Examples of the same status that the new one replaced (automatic recording only).
    std::size_t replaced = 0;
};

struct RecordedRequest {
    std::filesystem::path path;
    model::Request request;
    RecordOutcome outcome;
};

// Whether a response header goes into a recorded example (names compared ASCII-lower-cased):
// not the 22 transport and caching names, nor "cf-*" or "x-ratelimit-*".
bool keep_recorded_header(std::string_view name);

// The request of the collection (drafts laid over) that the exchange belongs to, or a new one
// under "recorded/", with the exchange's answer added as an example. Reads only whether files
// exist.
base::Result<RecordedRequest> record_example(const std::filesystem::path& root, const model::Collection& collection,
                                             const MockExchange& exchange, bool automatic);

// Records the exchange into the session's drafts and rules; "mock_stopped" once the session has
// stopped. Blocking (loads the collection twice): call on the blocking pool.
base::Result<RecordOutcome> record_exchange(MockServerState& state, const MockExchange& exchange, bool automatic);

// Records the stored traffic entry `id` by hand and marks it recorded. Blocking.
base::Result<RecordOutcome> record_from_traffic(MockServerState& state, std::uint64_t id);

// The request of the draft of `path` when its fields other than its examples are those of its
// file as a recording read it (RecordingDraft::fields_from_file), for a save of that draft that
// keeps what changed in the file since (model::save_recorded_draft); nothing for no draft, a new
// request's draft or an unsaved edit of the front end.
std::optional<model::Request> recorded_draft_request(MockServerState& state, const std::filesystem::path& path);

// The drafts in path order.
std::vector<RecordingDraft> list_recordings(MockServerState& state);

// Drops the draft of `path` when it has this revision (or there is none): true; false when the
// draft has another revision. Blocking.
base::Result<bool> resolve_recording(MockServerState& state, const std::filesystem::path& path,
                                     std::uint64_t revision);

// Replaces the drafts (a later draft of the same path wins) and recompiles; the next revision is
// then one above the highest. Blocking.
base::Status set_mock_drafts(MockServerState& state, const std::vector<RecordingDraft>& drafts);

// Marks the session stopped and gives its drafts. Waits for a recording in progress. Blocking.
std::vector<RecordingDraft> stop_mock_state(MockServerState& state);

}  // namespace kv::mock
