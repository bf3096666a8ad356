#pragma once
// The YAML forms of the model records, pinned into the records' own units (they follow the
// declarations in the records' *_json.hpp headers). Readers follow the yaml_read convention of
// base/yaml_read.hpp; writers are yaml_write, as base/record_yaml.hpp gives them.

#include "base/record_yaml.hpp"
#include "model/auth.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "model/request_parts.hpp"

namespace kv::model {

KV_DECLARE_YAML_FORMS(Auth);
KV_DECLARE_YAML_FORMS(Example);
KV_DECLARE_YAML_FORMS(When);
KV_DECLARE_YAML_FORMS(FormDataPart);
KV_DECLARE_YAML_FORMS(Script);
KV_DECLARE_YAML_FORMS(Request);
KV_DECLARE_YAML_FORMS(Latency);
KV_DECLARE_YAML_FORMS(VariableValue);
KV_DECLARE_YAML_FORMS(MockRules);
KV_DECLARE_YAML_FORMS(CollectionMeta);
KV_DECLARE_YAML_FORMS(Environment);

}  // namespace kv::model
