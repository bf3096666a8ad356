#pragma once
// Reply writers: a command's result as compact JSON text, or the writer's error text.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "settings/workspace_scan.hpp"
#include "base/app_error.hpp"
#include "model/collection_dto.hpp"

namespace kv::commands {

using ReplyText = std::expected<std::string, std::string>;

ReplyText write_reply(const kv::settings::AppSettings& settings);
ReplyText write_reply(std::nullptr_t);
ReplyText write_reply(bool value);
ReplyText write_reply(model::CollectionDto dto);
ReplyText write_reply(model::PathCollectionDto dto);
ReplyText write_reply(const std::vector<kv::settings::ScanEntryDto>& entries);

// The error reply of a body's AppError: the object {"code", "detail", "message"} ("detail"
// null when absent), or the conversion error's text as a JSON string.
std::string error_reply_text(const base::AppError& error);

}  // namespace kv::commands
