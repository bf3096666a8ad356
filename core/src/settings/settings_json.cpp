#include "settings/settings_json.hpp"

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/text_file.hpp"

namespace kv::settings {

KV_DEFINE_JSON_FORMS(TlsProfile)
KV_DEFINE_JSON_FORMS(WorkspaceConfig)
KV_DEFINE_JSON_FORMS(AppSettings)

std::expected<AppSettings, std::string> app_settings_from_value(const nlohmann::json& value) {
    return base::read_json<AppSettings>(value);
}

std::expected<WorkspaceConfig, std::string> workspace_config_from_value(const nlohmann::json& value) {
    return base::read_json<WorkspaceConfig>(value);
}

std::expected<TlsProfile, std::string> tls_profile_from_value(const nlohmann::json& value) {
    return base::read_json<TlsProfile>(value);
}

namespace {

std::expected<std::string, std::string> settings_text(const AppSettings& settings, base::JsonStyle style) {
    return base::to_json_text(settings, style);
}

}  // namespace

std::string settings_file_json(const AppSettings& settings) {
    return settings_text(settings, base::JsonStyle::pretty).value_or(std::string());
}

std::string app_settings_to_json(const AppSettings& settings) {
    return settings_text(settings, base::JsonStyle::compact).value_or(std::string());
}

base::Status save_settings(const std::filesystem::path& settings_path, const AppSettings& settings) {
    auto text = settings_text(settings, base::JsonStyle::pretty);
    if (!text) {
        return base::fail(base::app_error_with_detail("settings_error", "cannot serialize app settings",
                                                      std::move(text.error())));
    }
    // A file that holds these very bytes already is left as it is: writing it again would change
    // nothing but cost a file's and a folder's fsync, in every start and in a command that
    // changes no setting.
    if (auto held = base::read_file_bytes(settings_path, text->size()); held && *held == *text) return {};
    if (std::error_code ec = base::write_file_atomically(settings_path, *text)) {
        return base::fail(base::io_error_for_path(settings_path, ec));
    }
    return {};
}

}  // namespace kv::settings
