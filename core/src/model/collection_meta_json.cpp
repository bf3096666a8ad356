/*
 * Defines the JSON forms declared in the header for Latency, MockRules and CollectionMeta.
 */
#include "model/collection_meta_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Latency)
KV_DEFINE_JSON_FORMS(MockRules)
KV_DEFINE_JSON_FORMS(CollectionMeta)

}  // namespace kv::model
