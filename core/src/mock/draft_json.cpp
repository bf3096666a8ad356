/*
 * Turns a draft into JSON and back. Reading goes through a private form declared field by field,
 * whose parts are then moved into the draft; writing puts the members out by hand, so the names in
 * both places must stay the same.
 */
#include "mock/draft_json.hpp"

#include <string>
#include <tuple>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "model/model_json.hpp"

namespace kv::mock {
namespace {

// The path of a draft as it travels: a JSON string.
struct DraftPathText {
    std::string text;
};

struct DraftForm {
    DraftPathText path;
    model::Request request;
    std::optional<std::vector<model::Example>> saved_examples;
    std::uint64_t revision = 0;
};

}  // namespace
}  // namespace kv::mock

template <>
struct kv::base::JsonReader<kv::mock::DraftPathText> {
    static ReadResult<kv::mock::DraftPathText> read(const NodeView& v) {
        if (!v.is(JsonKind::string)) return std::unexpected(v.error(msg_invalid_type(v.describe(), "path string")));
        return kv::mock::DraftPathText{std::string(v.as_string())};
    }
};

template <>
struct kv::base::Record<kv::mock::DraftForm> {
    using R = kv::mock::DraftForm;
    static constexpr std::string_view name = "RecordingDraft";
    // The order counts as well as the names: a draft given as an array is read by position, path
    // first and revision last.
    static constexpr auto fields = std::make_tuple(required_field("path", &R::path),
                                                   required_field("request", &R::request),
                                                   optional_field("savedExamples", &R::saved_examples),
                                                   required_field("revision", &R::revision));
};

namespace kv::mock {

base::ReadResult<RecordingDraft> read_json_form(const base::NodeView& v, std::type_identity<RecordingDraft>) {
    auto form = base::read_declared<DraftForm>(v);
    if (!form) return std::unexpected(std::move(form.error()));
    // The list stops at the revision, so fields_from_file keeps its default of false, as an
    // unsaved edit needs.
    return RecordingDraft{std::filesystem::path(std::move(form->path.text)), std::move(form->request),
                          std::move(form->saved_examples), form->revision};
}

void write_json(base::JsonWriter& w, const RecordingDraft& draft) {
    const std::string& path = draft.path.native();
    // Checked before the object is begun, so a bad path fails the write with nothing of this draft
    // put out.
    if (!base::is_valid_utf8(path)) {
        w.fail("path contains invalid UTF-8 characters");
        return;
    }
    w.begin_object();
    w.member("path", path);
    w.member("request", draft.request);
    w.member("savedExamples", draft.saved_examples);
    w.member("revision", draft.revision);
    w.end_object();
}

}  // namespace kv::mock
