#include <nlohmann/json.hpp>

#include "model/collection_meta_json.hpp"

namespace kv::base {

ReadResult<model::VariableValue> JsonReader<model::VariableValue>::read(const NodeView& v) {
    return read_untagged<model::VariableValue>(
        v, "VariableValue",
        [](const NodeView& c) -> ReadResult<model::VariableValue> {
            auto secret = read_record<model::VariableSecret>(c, RecordForms::object_only);
            if (!secret) return std::unexpected(std::move(secret.error()));
            return model::VariableValue(std::move(*secret));
        },
        [](const NodeView& c) -> ReadResult<model::VariableValue> {
            auto plain = read_node<std::string>(c);
            if (!plain) return std::unexpected(std::move(plain.error()));
            return model::VariableValue(std::move(*plain));
        });
}

}  // namespace kv::base

namespace kv::model {

std::expected<VariableValue, std::string> variable_value_from_value(const nlohmann::json& value) {
    return base::read_json<VariableValue>(value);
}

std::expected<VariableMap, std::string> variables_from_value(const nlohmann::json& value) {
    return base::read_json<VariableMap>(value);
}

std::expected<Environment, std::string> environment_from_value(const nlohmann::json& value) {
    return base::read_json<Environment>(value);
}

std::expected<std::vector<Environment>, std::string> environment_list_from_value(const nlohmann::json& value) {
    return base::read_json<std::vector<Environment>>(value);
}

void write_json(base::JsonWriter& w, const VariableValue& value) {
    if (const auto* plain = std::get_if<std::string>(&value)) {
        w.string(*plain);
        return;
    }
    w.begin_object();
    w.member("keychain", std::get<VariableSecret>(value).keychain);
    w.end_object();
}

void write_json(base::JsonWriter& w, const Environment& environment) {
    w.begin_object();
    w.member("name", environment.name);
    write_variables_field_json(w, environment.variables);
    w.end_object();
}

void write_variables_field_json(base::JsonWriter& w, const VariableMap& variables) { w.member("variables", variables); }

void write_environments_field_json(base::JsonWriter& w, const std::vector<Environment>& environments) {
    w.member("environments", environments);
}

}  // namespace kv::model
