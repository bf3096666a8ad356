#pragma once
// The JSON form of a recording draft: {"path","request","savedExamples","revision"}, read from an
// object by key or from an array by position (the `drafts` argument of mock_start), written
// compact with savedExamples null when absent (the draft lists of the mock commands).

#include <type_traits>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "mock/draft.hpp"

namespace kv::mock {

base::ReadResult<RecordingDraft> read_json_form(const base::NodeView& v, std::type_identity<RecordingDraft>);
// A path that is not valid UTF-8 fails the write with "path contains invalid UTF-8 characters".
void write_json(base::JsonWriter& w, const RecordingDraft& draft);

}  // namespace kv::mock
