#include "model/request_parts_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(FormDataPart)
KV_DEFINE_JSON_FORMS(When)
KV_DEFINE_JSON_FORMS(Example)
KV_DEFINE_JSON_FORMS(Script)

std::expected<FormDataKind, std::string> form_data_kind_from_json(const nlohmann::json& value) {
    return base::read_json<FormDataKind>(value);
}

std::expected<std::optional<When>, std::string> when_from_json(const nlohmann::json& value) {
    return base::read_json<std::optional<When>>(value);
}

void write_script_field_json(base::JsonWriter& w, const Script& script) { w.member("script", script); }

}  // namespace kv::model
