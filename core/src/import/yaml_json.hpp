#pragma once
// A YAML document read into the JSON value model of the importers that work on JSON (ordered
// objects: members in the order of the document, a repeated key keeping its first place and its
// last value), so that a YAML export is seen exactly as the same export in JSON would be; and a
// JSON text read into the same model.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/value.hpp"

namespace kv::import {

// Scalars are typed by the YAML resolver (quoted scalars are texts), tags are looked through
// (a tagged node is the node it tags), and mapping keys are their text: a scalar key its
// characters, a sequence or mapping key its YAML text. The document reader's limits apply (128
// nested collections, aliases replaying at most the nodes and text that YamlLimits allows); its
// message is the error.
// The value is built from the parser's stream of nodes, without a node tree of the whole
// document, except for a document whose aliases reach into or out of collection keys, which is
// read through the tree (json_from_yaml_tree).
std::expected<nlohmann::ordered_json, std::string> json_from_yaml(std::string_view text);

// The same value built from the document's node tree.
std::expected<nlohmann::ordered_json, std::string> json_from_yaml_tree(std::string_view text);

// A structured value read from JSON text (parse_json_structured) as an ordered JSON value, its
// objects' members in the order of the text. Its content is moved out.
nlohmann::ordered_json json_from_structured(base::Value&& value);

// A JSON text as an ordered JSON value (parse_json_structured, then json_from_structured); the
// error is the JSON reader's.
std::expected<nlohmann::ordered_json, std::string> ordered_json_from_text(std::string_view text);

}  // namespace kv::import
