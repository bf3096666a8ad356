#pragma once
// Conversion between YAML nodes and the generic structured value.

#include <expected>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_write.hpp"

namespace kv::base {

// Any node as a structured value: scalars typed by the resolver (quoted scalars are text),
// sequences, mappings with keys of any kind in document order (a key given twice fails), and a
// tag of the user's own as a Tagged value ("!name" keeps "name", other tags stay whole).
YamlStatus yaml_read(const YamlIn& in, Value& out);

// The value as the YAML that it is: texts by the writer's quoting rules, integers in decimal,
// floating-point numbers in their shortest form.
void yaml_write(YamlWriter& w, const Value& value);

std::expected<Value, std::string> value_from_yaml(std::string_view text);
std::expected<std::string, std::string> value_to_yaml(const Value& value);

}  // namespace kv::base
