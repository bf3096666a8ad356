/*
 * Defines Request's JSON forms here, so its header needs only json_fwd.hpp.
 */
#include "model/request_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Request)

}  // namespace kv::model
