/*
 * Turns the JSON text of a Postman environment into an environment with a name and variables. Only
 * text that is not JSON fails; missing or oddly typed members are passed over or given a default.
 * Each lookup goes through one helper that yields null for anything unusable, which keeps the
 * import loop free of type errors.
 */
#include "import/environment_import.hpp"

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "import/imported_collection.hpp"
#include "import/json_value_text.hpp"

namespace kv::import {

namespace {

// A member of an object; nothing is found in any other kind of value.
const nlohmann::json* environment_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A blank name counts as missing. The fallback is "globals" when the scope says so, otherwise a
// fixed name, so the result is never empty.
std::string environment_name(const nlohmann::json& document) {
    if (const auto* name = environment_member(document, "name"); name && name->is_string()) {
        const auto trimmed = base::trim_unicode_space(name->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    const auto* scope = environment_member(document, "_postman_variable_scope");
    const bool globals = scope && scope->is_string() && scope->get_ref<const std::string&>() == "globals";
    return globals ? "globals" : "postman-environment";
}

}  // namespace

base::Result<model::Environment> import_postman_environment(std::string_view text) {
    text = without_byte_order_mark(text);
    auto document = base::parse_json_value(text);
    if (!document) {
        return base::fail(
            base::app_error_with_detail("import_error", "invalid Postman environment JSON", std::move(document.error())));
    }
    model::Environment environment;
    environment.name = environment_name(*document);
    // Without a "values" list the import still succeeds, with no variables.
    if (const auto* values = environment_member(*document, "values"); values && values->is_array()) {
        for (const auto& entry : *values) {
            // Only a boolean false disables an entry; a missing flag or one of another type leaves
            // it in.
            if (const auto* enabled = environment_member(entry, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>()) {
                continue;
            }
            const auto* key = environment_member(entry, "key");
            if (!key || !key->is_string()) continue;
            // A later entry replaces an earlier one with the same key: "a" as 1 and then 2 ends as
            // 2. Disabled entries were skipped above, so they never overwrite an enabled one.
            environment.variables.insert_or_assign(key->get<std::string>(),
                                                   model::VariableValue(json_value_text(environment_member(entry, "value"))));
        }
    }
    return environment;
}

base::Result<model::Environment> import_environment_text(std::string_view text) {
    return import_postman_environment(text);
}

}  // namespace kv::import
