/*
 * Defines the YAML forms of a request's parts and the test by which Request leaves out its script
 * key.
 */
#include "base/text.hpp"
#include "model/model_yaml.hpp"
#include "model/request_parts_json.hpp"

namespace kv::model {

bool script_is_empty(const Script& script) {
    // A pair of " " and "" counts as empty here, though Script's own fields leave out only "".
    return base::trim_unicode_space(script.pre_request).empty() && base::trim_unicode_space(script.post_response).empty();
}

KV_DEFINE_YAML_FORMS(FormDataPart)
KV_DEFINE_YAML_FORMS(When)
KV_DEFINE_YAML_FORMS(Example)
KV_DEFINE_YAML_FORMS(Script)

}  // namespace kv::model
