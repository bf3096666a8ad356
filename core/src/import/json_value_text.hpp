#pragma once
// The text of a value in another tool's JSON document, as the importers store it in a plain
// variable, parameter or header: none and null give the empty text, a text gives itself, and any
// other value its compact JSON text (true, 8080, 1.5, [1,2], {"a":1}).

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kv::import {

std::string json_value_text(const nlohmann::json* value);
std::string json_value_text(const nlohmann::json& value);

}  // namespace kv::import
