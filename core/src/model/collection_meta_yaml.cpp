/*
 * Turns collection metadata and environments into YAML text and back. The forms are built from the
 * same record declarations as the JSON ones, so a field changed there changes both formats. A
 * failure comes back as text, without the file's path, which callers add.
 */
#include "model/collection_meta_json.hpp"
#include "model/model_yaml.hpp"

namespace kv::model {

KV_DEFINE_YAML_FORMS(Latency)
KV_DEFINE_YAML_FORMS(VariableValue)
KV_DEFINE_YAML_FORMS(MockRules)
KV_DEFINE_YAML_FORMS(CollectionMeta)
KV_DEFINE_YAML_FORMS(Environment)

std::expected<CollectionMeta, std::string> collection_meta_from_yaml(std::string_view text) {
    return base::read_yaml_text<CollectionMeta>(text);
}

std::expected<Environment, std::string> environment_from_yaml(std::string_view text) {
    return base::read_yaml_text<Environment>(text);
}

std::expected<std::string, std::string> collection_meta_to_yaml(const CollectionMeta& meta) {
    return base::to_yaml_text(meta);
}

std::expected<std::string, std::string> environment_to_yaml(const Environment& environment) {
    return base::to_yaml_text(environment);
}

}  // namespace kv::model
