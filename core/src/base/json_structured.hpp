#pragma once
// JSON text read straight into the structured value, by the grammar of the JSON text reader
// (base/json_text.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace kv::base {

// Parses one JSON value as a structured value: objects are mappings with text keys in text order,
// a repeated key keeping its first place and its last value; numbers typed as parse_json_value
// types them (integers of 0 or more unsigned, negative signed, others float). The error text ends
// with the position.
std::expected<Value, std::string> parse_json_structured(std::string_view text);

}  // namespace kv::base
