#include "base/app_error_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::base {

nlohmann::json app_error_to_value(const AppError& e) {
    nlohmann::json value = nlohmann::json::object();
    value["code"] = e.code;
    value["message"] = e.message;
    value["detail"] = e.detail ? nlohmann::json(*e.detail) : nlohmann::json(nullptr);
    return value;
}

void app_error_write_json(JsonWriter& w, const AppError& e) {
    w.begin_object();
    w.member("code", e.code);
    w.member("message", e.message);
    w.member("detail", e.detail);
    w.end_object();
}

}  // namespace kv::base
