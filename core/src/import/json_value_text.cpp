#include "import/json_value_text.hpp"

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"

namespace kv::import {

namespace {

template <class Json>
std::string text_of_json_value(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.template get_ref<const typename Json::string_t&>();
    base::JsonWriter w(base::JsonStyle::compact);
    base::write_json(w, value);
    // The foreign readers refuse documents nested deeper than the writer allows, so the write
    // cannot fail on their values; an empty text is the safe answer if it ever does.
    auto text = std::move(w).finish();
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::string json_value_text(const nlohmann::ordered_json* value) {
    return value == nullptr ? std::string() : text_of_json_value(*value);
}

std::string json_value_text(const nlohmann::ordered_json& value) { return text_of_json_value(value); }

std::string json_value_text(const nlohmann::json* value) {
    return value == nullptr ? std::string() : text_of_json_value(*value);
}

std::string json_value_text(const nlohmann::json& value) { return text_of_json_value(value); }

const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json* value, std::string_view key) {
    return value == nullptr ? nullptr : member(*value, key);
}

const std::string* text_of(const nlohmann::ordered_json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace kv::import
