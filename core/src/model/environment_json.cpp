/*
 * Defines the JSON readers and writers of VariableValue and Environment.
 */
#include <nlohmann/json.hpp>

#include "model/collection_meta_json.hpp"

namespace kv::model {

KV_DEFINE_JSON_FORMS(VariableValue)
KV_DEFINE_JSON_FORMS(Environment)

}  // namespace kv::model
