#pragma once
// The reply form of every command that answers with the application settings.

#include "commands/command_spec.hpp"
#include "settings/settings_json.hpp"

namespace kv::commands {

template <>
struct ReplyForm<settings::AppSettings> {
    static ReplyText write(const settings::AppSettings& value) { return settings::app_settings_to_json(value); }
};

}  // namespace kv::commands
