/*
 * Defines Auth's JSON forms here, so auth_json.hpp needs only nlohmann's forward declarations.
 */
#include "model/auth_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Auth)

}  // namespace kv::model
