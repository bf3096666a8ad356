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

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
    return value == nullptr ? nullptr : member(*value, key);
}

const std::string* text_of(const nlohmann::json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace kv::import
