#pragma once
// A YAML document read into the JSON value model of the importers that work on JSON (objects
// keyed in byte order, a repeated key keeping its last value), so that a YAML export is seen
// exactly as the same export in JSON would be.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/value.hpp"

namespace kv::import {

// Scalars are typed by the YAML resolver (quoted scalars are texts), tags are looked through
// (a tagged node is the node it tags), and mapping keys are their text: a scalar key its
// characters, a sequence or mapping key its YAML text. The document reader's limits apply (128
// nested collections, aliases replaying at most a small multiple of the text); its message is
// the error.
std::expected<nlohmann::json, std::string> json_from_yaml(std::string_view text);

// A structured value read from JSON text (parse_json_structured) as the JSON value that
// parse_json_value gives for the same text. Its content is moved out.
nlohmann::json json_from_structured(base::Value&& value);

}  // namespace kv::import
