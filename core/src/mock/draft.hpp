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

    bool operator==(const RecordingDraft&) const = default;
};

// Drafts by path, one per path; paths compare component by component, each by its bytes.
using DraftMap = std::map<std::filesystem::path, RecordingDraft>;

}  // namespace kv::mock
