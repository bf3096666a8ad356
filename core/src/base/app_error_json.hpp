#pragma once
// The JSON forms of AppError: a generic value (the command error reply; its keys sort as code,
// detail, message) and a member of JSON text being written (code, message, detail).

#include <nlohmann/json_fwd.hpp>

#include "base/app_error.hpp"
#include "base/json_write.hpp"

namespace kv::base {

// {"code", "detail", "message"}; detail is null when absent.
nlohmann::json app_error_to_value(const AppError& e);

// Writes the error as an object, keys in the order code, message, detail.
void app_error_write_json(JsonWriter& w, const AppError& e);

}  // namespace kv::base
