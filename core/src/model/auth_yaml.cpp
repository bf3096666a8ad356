/*
 * Defines Auth's YAML forms, using the descriptions in auth_json.hpp, without nlohmann's full
 * header.
 */
#include "model/auth_json.hpp"
#include "model/model_yaml.hpp"

namespace kv::model {

KV_DEFINE_YAML_FORMS(Auth)

}  // namespace kv::model
