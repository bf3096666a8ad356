#pragma once
// The text of a value in another tool's JSON document, as the importers store it in a plain
// variable, parameter or header: none and null give the empty text, a text gives itself, and any
// other value its compact JSON text (true, 8080, 1.5, [1,2], {"a":1}), an ordered value's objects
// in the order of their members.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kv::import {

std::string json_value_text(const nlohmann::ordered_json* value);
std::string json_value_text(const nlohmann::ordered_json& value);
std::string json_value_text(const nlohmann::json* value);
std::string json_value_text(const nlohmann::json& value);

// The member `key` of an object, or null when the value is absent, not an object or lacks it.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, std::string_view key);
const nlohmann::ordered_json* member(const nlohmann::ordered_json* value, std::string_view key);
// The text of a string value, or null for an absent value or any other kind.
const std::string* text_of(const nlohmann::ordered_json* value);

}  // namespace kv::import
