#pragma once
// The declared forms of the records inside a request: form-data parts, examples with their mock
// condition, and the pair of script texts (also held by a collection). Their JSON and YAML forms
// follow these declarations.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "model/request_parts.hpp"

template <>
struct kv::base::Enum<kv::model::FormDataKind> {
    static constexpr std::string_view name = "FormDataKind";
    static constexpr std::array<std::pair<std::string_view, kv::model::FormDataKind>, 2> variants{{
        {"text", kv::model::FormDataKind::text},
        {"file", kv::model::FormDataKind::file},
    }};
};

// `kind` is written only for a file part, `content_type` only when present. `content_type` is
// optional yet defaulted: a short JSON array leaves it absent.
template <>
struct kv::base::Record<kv::model::FormDataPart> {
    using R = kv::model::FormDataPart;
    static constexpr std::string_view name = "FormDataPart";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("value", &R::value),
        defaulted_field("kind", &R::kind).omit_when_default(),
        defaulted_field("content_type", &R::content_type).omit_when_empty());
};

// Both maps always written; the JSON array form never fails for being short.
template <>
struct kv::base::Record<kv::model::When> {
    using R = kv::model::When;
    static constexpr std::string_view name = "When";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("param", &R::param),
        defaulted_field("header", &R::header));
};

// No key left out: `body` and `when` are written as null when absent, and take null as none.
template <>
struct kv::base::Record<kv::model::Example> {
    using R = kv::model::Example;
    static constexpr std::string_view name = "Example";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("status", &R::status),
        defaulted_field("headers", &R::headers),
        defaulted_field("body", &R::body),
        defaulted_field("when", &R::when));
};

// Each text only when not empty ({} when neither).
template <>
struct kv::base::Record<kv::model::Script> {
    using R = kv::model::Script;
    static constexpr std::string_view name = "Script";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("pre_request", &R::pre_request).omit_when_empty(),
        defaulted_field("post_response", &R::post_response).omit_when_empty());
};

namespace kv::model {

KV_DECLARE_JSON_FORMS(FormDataPart);
KV_DECLARE_JSON_FORMS(When);
KV_DECLARE_JSON_FORMS(Example);
KV_DECLARE_JSON_FORMS(Script);

}  // namespace kv::model
