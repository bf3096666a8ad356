#pragma once
// The JSON forms of the records inside a request: form-data parts, examples with their mock
// condition, and the pair of script texts (also held by a collection).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "model/request_parts.hpp"

template <>
struct kv::base::JsonEnum<kv::model::FormDataKind> {
    static constexpr std::string_view name = "FormDataKind";
    static constexpr std::array<std::pair<std::string_view, kv::model::FormDataKind>, 2> variants{{
        {"text", kv::model::FormDataKind::text},
        {"file", kv::model::FormDataKind::file},
    }};
};

// `content_type` is optional yet defaulted: a short array leaves it absent.
template <>
struct kv::base::JsonRecord<kv::model::FormDataPart> {
    using R = kv::model::FormDataPart;
    static constexpr std::string_view name = "FormDataPart";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("value", &R::value),
        defaulted_field("kind", &R::kind),
        defaulted_field("content_type", &R::content_type));
};

// The array form never fails for being short.
template <>
struct kv::base::JsonRecord<kv::model::When> {
    using R = kv::model::When;
    static constexpr std::string_view name = "When";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("param", &R::param),
        defaulted_field("header", &R::header));
};

// `body` and `when` take null as none.
template <>
struct kv::base::JsonRecord<kv::model::Example> {
    using R = kv::model::Example;
    static constexpr std::string_view name = "Example";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("status", &R::status),
        defaulted_field("headers", &R::headers),
        defaulted_field("body", &R::body),
        defaulted_field("when", &R::when));
};

template <>
struct kv::base::JsonRecord<kv::model::Script> {
    using R = kv::model::Script;
    static constexpr std::string_view name = "Script";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("pre_request", &R::pre_request),
        defaulted_field("post_response", &R::post_response));
};

namespace kv::model {

std::expected<FormDataPart, std::string> form_data_part_from_json(const nlohmann::json& value);
std::expected<std::vector<FormDataPart>, std::string> form_data_list_from_json(const nlohmann::json& value);
std::expected<FormDataKind, std::string> form_data_kind_from_json(const nlohmann::json& value);
std::expected<Example, std::string> example_from_json(const nlohmann::json& value);
std::expected<std::vector<Example>, std::string> example_list_from_json(const nlohmann::json& value);
// null gives no When.
std::expected<std::optional<When>, std::string> when_from_json(const nlohmann::json& value);
std::expected<Script, std::string> script_from_json(const nlohmann::json& value);

// name, value, then `kind` only for a file part and `content_type` only when present.
void write_json(base::JsonWriter& w, const FormDataPart& part);
// param, then header, both always.
void write_json(base::JsonWriter& w, const When& when);
// name, status, headers, body or null, when or null: no key left out.
void write_json(base::JsonWriter& w, const Example& example);
// pre_request, then post_response, each only when not empty ({} when neither).
void write_json(base::JsonWriter& w, const Script& script);
// The key "script" and the Script object; the holders leave the key out when script_is_empty.
void write_script_field_json(base::JsonWriter& w, const Script& script);

}  // namespace kv::model
