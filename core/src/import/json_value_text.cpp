#include "import/json_value_text.hpp"

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"

namespace kv::import {

std::string json_value_text(const nlohmann::json* value) {
    return value == nullptr ? std::string() : json_value_text(*value);
}

std::string json_value_text(const nlohmann::json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get_ref<const nlohmann::json::string_t&>();
    base::JsonWriter w(base::JsonStyle::compact);
    base::write_json(w, value);
    // The foreign readers refuse documents nested deeper than the writer allows, so the write
    // cannot fail on their values; an empty text is the safe answer if it ever does.
    auto text = std::move(w).finish();
    return text ? std::move(*text) : std::string();
}

}  // namespace kv::import
