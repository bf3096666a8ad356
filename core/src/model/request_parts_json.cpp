/*
 * Defines the JSON forms of a request's parts, keeping nlohmann's full header out of theirs.
 */
#include "model/request_parts_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(FormDataPart)
KV_DEFINE_JSON_FORMS(When)
KV_DEFINE_JSON_FORMS(Example)
KV_DEFINE_JSON_FORMS(Script)

}  // namespace kv::model
