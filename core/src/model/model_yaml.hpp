#pragma once
// The YAML forms of the model records inside a file, shared by the whole-file readers and
// writers. Readers follow the yaml_read overload convention of base/yaml_read.hpp.

#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"
#include "base/yaml_write.hpp"
#include "model/auth.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "model/request_parts.hpp"
#include "model/string_map.hpp"

namespace kv::model {

base::YamlStatus yaml_read(const base::YamlIn& in, Auth& out);
void write_auth(base::YamlWriter& w, const Auth& auth);
// The value of an `auth` key: the record, or null.
void write_optional_auth(base::YamlWriter& w, const std::optional<Auth>& auth);

base::YamlStatus yaml_read(const base::YamlIn& in, Example& out);
base::YamlStatus yaml_read(const base::YamlIn& in, When& out);
base::YamlStatus yaml_read(const base::YamlIn& in, FormDataPart& out);
base::YamlStatus yaml_read(const base::YamlIn& in, FormDataKind& out);
base::YamlStatus yaml_read(const base::YamlIn& in, Script& out);
void write_example(base::YamlWriter& w, const Example& example);
void write_form_data_part(base::YamlWriter& w, const FormDataPart& part);
void write_script(base::YamlWriter& w, const Script& script);

base::YamlStatus yaml_read(const base::YamlIn& in, Method& out);
base::YamlStatus yaml_read(const base::YamlIn& in, BodyMode& out);
base::YamlStatus yaml_read(const base::YamlIn& in, RequestMock& out);

base::YamlStatus yaml_read(const base::YamlIn& in, Latency& out);
base::YamlStatus yaml_read(const base::YamlIn& in, VariableValue& out);
base::YamlStatus yaml_read(const base::YamlIn& in, MockRules& out);

// A text map in key order; "{}" when empty.
void write_string_map(base::YamlWriter& w, const StringMap& map);
// A structured value, or null.
void write_optional_value(base::YamlWriter& w, const std::optional<base::Value>& value);

}  // namespace kv::model
