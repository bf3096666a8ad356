#include "model/collection_meta_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Latency)
KV_DEFINE_JSON_FORMS(MockRules)
KV_DEFINE_JSON_FORMS(CollectionMeta)

std::expected<CollectionMeta, std::string> collection_meta_from_value(const nlohmann::json& value) {
    return base::read_json<CollectionMeta>(value);
}

std::expected<MockRules, std::string> mock_rules_from_value(const nlohmann::json& value) {
    return base::read_json<MockRules>(value);
}

std::expected<Latency, std::string> latency_from_value(const nlohmann::json& value) {
    return base::read_json<Latency>(value);
}

}  // namespace kv::model
