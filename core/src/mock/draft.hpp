#pragma once
// A request whose current content lives only in the running mock session: a recording's result
// or an unsaved edit handed over by the front end, kept by request path.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "model/request.hpp"

namespace kv::mock {

struct RecordingDraft {
    std::filesystem::path path;  // relative to the collection folder
    model::Request request;
    // The request's examples as they stood in the collection before the first unsaved change;
    // absent for a request that has no file yet.
    std::optional<std::vector<model::Example>> saved_examples;
    std::uint64_t revision = 0;
    // Whether the request's fields other than its examples are those of its file as a recording
    // read it (a recording of a saved request without a draft, and the recordings after it): a
    // save of the draft then changes only what was changed in the draft (recorded_draft_request).
    // Not part of the draft's JSON form: a draft handed over by the front end is an unsaved edit.
    bool fields_from_file = false;

    bool operator==(const RecordingDraft&) const = default;
};

// Drafts by path, one per path; paths compare component by component, each by its bytes.
using DraftMap = std::map<std::filesystem::path, RecordingDraft>;

}  // namespace kv::mock
