#include "model/request_parts_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

std::expected<FormDataPart, std::string> form_data_part_from_json(const nlohmann::json& value) {
    return base::read_json<FormDataPart>(value);
}

std::expected<std::vector<FormDataPart>, std::string> form_data_list_from_json(const nlohmann::json& value) {
    return base::read_json<std::vector<FormDataPart>>(value);
}

std::expected<FormDataKind, std::string> form_data_kind_from_json(const nlohmann::json& value) {
    return base::read_json<FormDataKind>(value);
}

std::expected<Example, std::string> example_from_json(const nlohmann::json& value) {
    return base::read_json<Example>(value);
}

std::expected<std::vector<Example>, std::string> example_list_from_json(const nlohmann::json& value) {
    return base::read_json<std::vector<Example>>(value);
}

std::expected<std::optional<When>, std::string> when_from_json(const nlohmann::json& value) {
    return base::read_json<std::optional<When>>(value);
}

std::expected<Script, std::string> script_from_json(const nlohmann::json& value) {
    return base::read_json<Script>(value);
}

void write_json(base::JsonWriter& w, const FormDataPart& part) {
    w.begin_object();
    w.member("name", part.name);
    w.member("value", part.value);
    if (part.kind == FormDataKind::file) w.member("kind", part.kind);
    if (part.content_type) w.member("content_type", *part.content_type);
    w.end_object();
}

void write_json(base::JsonWriter& w, const When& when) {
    w.begin_object();
    w.member("param", when.param);
    w.member("header", when.header);
    w.end_object();
}

void write_json(base::JsonWriter& w, const Example& example) {
    w.begin_object();
    w.member("name", example.name);
    w.member("status", example.status);
    w.member("headers", example.headers);
    w.member("body", example.body);
    w.member("when", example.when);
    w.end_object();
}

void write_json(base::JsonWriter& w, const Script& script) {
    w.begin_object();
    if (!script.pre_request.empty()) w.member("pre_request", script.pre_request);
    if (!script.post_response.empty()) w.member("post_response", script.post_response);
    w.end_object();
}

void write_script_field_json(base::JsonWriter& w, const Script& script) { w.member("script", script); }

}  // namespace kv::model
