#pragma once
// Descriptions of offending values and the message templates of the record readers. The JSON
// and YAML readers share this module; they differ only in how a null is described.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::base {

enum class Dialect { json, yaml };

// "null" in JSON, "unit value" in YAML.
std::string describe_null(Dialect dialect);
std::string describe_bool(bool value);                // boolean `true`
std::string describe_integer(std::uint64_t value);    // integer `5`
std::string describe_integer(std::int64_t value);     // integer `-5`
std::string describe_float(double value);             // floating point `1.5`
std::string describe_string(std::string_view value);  // string "text" (with backslash escapes)
inline std::string describe_sequence() { return "sequence"; }
inline std::string describe_map() { return "map"; }

// Shortest text that reads back to the same double; a whole number keeps ".0"; NaN and
// infinities as "NaN", "inf" and "-inf".
std::string shortest_float(double value);

std::string msg_invalid_type(std::string_view found, std::string_view expected);
std::string msg_invalid_value(std::string_view found, std::string_view expected);
std::string msg_missing_field(std::string_view key);
std::string msg_duplicate_field(std::string_view key);
// "invalid length {}, expected struct {} with {} elements" ("1 element" for a single field)
std::string msg_invalid_length_struct(std::size_t given, std::string_view record, std::size_t fields);
// "invalid length {}, expected fewer elements in array"
std::string msg_fewer_elements(std::size_t given);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_variant_list(std::span<const std::string_view> variants);
std::string msg_unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string msg_untagged(std::string_view enum_name);
inline std::string msg_single_key_map() { return "invalid value: map, expected map with a single key"; }
inline std::string msg_recursion_limit() { return "recursion limit exceeded"; }
// JSON: text after the document's value.
inline std::string msg_trailing_characters() { return "trailing characters"; }
// YAML: aliases that expand a document past the nodes ("aliases expand past {} nodes") or the
// bytes of text and tags ("aliases expand past {} MiB of text", in bytes when no whole number of
// MiB) that the reader allows them to replay.
std::string msg_alias_nodes_limit(std::uint64_t nodes);
std::string msg_alias_bytes_limit(std::uint64_t bytes);
// Whether a reader's message tells of one of those two limits.
bool is_alias_limit_message(std::string_view message);
inline std::string msg_more_than_one_document() {
    return "deserializing from YAML containing more than one document is not supported";
}
// YAML: a key repeated inside a mapping of a structured value.
std::string msg_duplicate_entry(std::string_view key_description);
// YAML: a tag of the user's own inside an internally tagged or untagged record.
inline std::string msg_enum_input_in_tagged() {
    return "untagged and internally tagged enums do not support enum input";
}
// YAML: how a value carrying a tag of the user's own is described.
inline std::string describe_tagged() { return "enum"; }

}  // namespace kv::base
