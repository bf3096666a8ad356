#include "commands/reply.hpp"

#include <nlohmann/json.hpp>

#include "app/settings_json.hpp"
#include "base/app_error_json.hpp"

namespace kv::commands {

ReplyText write_reply(const app::AppSettings& settings) { return app::app_settings_to_json(settings); }

ReplyText write_reply(std::nullptr_t) { return std::string("null"); }

ReplyText write_reply(bool value) { return std::string(value ? "true" : "false"); }

std::string error_reply_text(const base::AppError& error) {
    try {
        return base::app_error_to_value(error).dump();
    } catch (const nlohmann::json::exception& e) {
        return nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace kv::commands
