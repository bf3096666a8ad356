#include "model/request_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

KV_DEFINE_JSON_FORMS(Request)

std::expected<Request, std::string> request_from_json(const nlohmann::json& value) {
    return base::read_json<Request>(value);
}

}  // namespace kv::model
