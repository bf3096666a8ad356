#include <nlohmann/json.hpp>

#include "model/collection_meta_json.hpp"

namespace kv::model {

KV_DEFINE_JSON_FORMS(VariableValue)
KV_DEFINE_JSON_FORMS(Environment)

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

void write_variables_field_json(base::JsonWriter& w, const VariableMap& variables) { w.member("variables", variables); }

void write_environments_field_json(base::JsonWriter& w, const std::vector<Environment>& environments) {
    w.member("environments", environments);
}

}  // namespace kv::model
