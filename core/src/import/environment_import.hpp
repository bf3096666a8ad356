#pragma once
// Environments from another tool's environment export: a Postman environment or globals export
// (JSON) becomes one Environment of plain variables.

#include <string_view>

#include "base/result.hpp"
#include "model/collection_meta.hpp"

namespace kv::import {

// The export's `name`, trimmed; when that is missing or blank, "globals" for a globals export and
// "postman-environment" otherwise. Each entry of `values` whose `key` is a text and whose
// `enabled` is not false becomes a plain variable (a later key replaces an earlier one), its
// `value` through json_value_text. An entry marked secret in the export is imported as plain text
// too. Only a text that is not JSON fails: "import_error" "invalid Postman environment JSON".
base::Result<model::Environment> import_postman_environment(std::string_view text);

// The entry of the environment import: the Postman environment importer, its result unchanged.
base::Result<model::Environment> import_environment_text(std::string_view text);

}  // namespace kv::import
