/*
 * Turns command results into JSON reply text, one overload per result type: null and bool are
 * written here as literals, the settings, collection and scan types go to their own modules'
 * writers.
 */
#include "commands/reply.hpp"

#include <nlohmann/json.hpp>

#include "settings/settings_json.hpp"
#include "settings/workspace_scan.hpp"
#include "model/collection_dto.hpp"
#include "base/app_error_json.hpp"

namespace kv::commands {

ReplyText write_reply(const kv::settings::AppSettings& settings) { return kv::settings::app_settings_to_json(settings); }

ReplyText write_reply(std::nullptr_t) { return std::string("null"); }

ReplyText write_reply(bool value) { return std::string(value ? "true" : "false"); }

// Taken by value and moved on, so a caller passing a temporary hands over the collection without a
// copy.
ReplyText write_reply(model::CollectionDto dto) { return model::collection_dto_reply(std::move(dto)); }

ReplyText write_reply(model::PathCollectionDto dto) { return model::write_path_collection_dto(std::move(dto)); }

ReplyText write_reply(const std::vector<kv::settings::ScanEntryDto>& entries) { return kv::settings::write_scan_entries_reply(entries); }

std::string error_reply_text(const base::AppError& error) {
    try {
        return base::app_error_to_value(error).dump();
    } catch (const nlohmann::json::exception& e) {
        // The default handler throws on invalid UTF-8, which would escape this catch; replace
        // substitutes U+FFFD instead, and -1 keeps the text compact.
        return nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace kv::commands
