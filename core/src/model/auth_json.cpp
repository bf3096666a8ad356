#include "model/auth_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Auth)

std::expected<Auth, std::string> auth_from_json(const nlohmann::json& value) {
    return base::read_json<Auth>(value);
}

}  // namespace kv::model
