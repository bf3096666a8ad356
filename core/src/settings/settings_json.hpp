#pragma once
// The JSON forms of the settings: readers of settings.json's parsed value and of command
// arguments, the two-space file text, the compact reply, and the atomic save of settings.json.

#include <expected>
#include <filesystem>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings.hpp"
#include "base/result.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "settings/sync_config_json.hpp"

// Every field defaulted: an empty object reads as empty texts, empty lists and false. Every key
// is written.
template <>
struct kv::base::Record<kv::settings::AppSettings> {
    using R = kv::settings::AppSettings;
    static constexpr std::string_view name = "AppSettings";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("collectionsRoot", &R::collections_root),
        defaulted_field("activeWorkspaceRoot", &R::active_workspace_root),
        defaulted_field("workspaces", &R::workspaces),
        defaulted_field("tlsProfiles", &R::tls_profiles),
        defaulted_field("onboardingComplete", &R::onboarding_complete));
};

// `sync` is left out when absent, never null.
template <>
struct kv::base::Record<kv::settings::WorkspaceConfig> {
    using R = kv::settings::WorkspaceConfig;
    static constexpr std::string_view name = "WorkspaceConfig";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("root", &R::root),
        defaulted_field("sync", &R::sync).omit_when_empty());
};

// `rootCaPath` is left out when absent, never null.
template <>
struct kv::base::Record<kv::settings::TlsProfile> {
    using R = kv::settings::TlsProfile;
    static constexpr std::string_view name = "TlsProfile";
    static constexpr auto fields = std::make_tuple(
        required_field("domain", &R::domain),
        required_field("certificatePath", &R::certificate_path),
        required_field("privateKeyPath", &R::private_key_path),
        defaulted_field("rootCaPath", &R::root_ca_path).omit_when_empty());
};

namespace kv::settings {

std::expected<AppSettings, std::string> app_settings_from_value(const nlohmann::json& value);
std::expected<WorkspaceConfig, std::string> workspace_config_from_value(const nlohmann::json& value);
std::expected<TlsProfile, std::string> tls_profile_from_value(const nlohmann::json& value);

KV_DECLARE_JSON_FORMS(TlsProfile);
KV_DECLARE_JSON_FORMS(WorkspaceConfig);
KV_DECLARE_JSON_FORMS(AppSettings);

// The text of settings.json: two-space form, no line break after the final brace.
std::string settings_file_json(const AppSettings& settings);
// The compact reply of the settings commands.
std::string app_settings_to_json(const AppSettings& settings);

// Replaces settings.json atomically with the file text: a temporary file in the same folder is
// written, flushed to disk and renamed over it. Failures: "settings_error" "cannot serialize app
// settings" when the text cannot be built, else an io_error for the settings path.
base::Status save_settings(const std::filesystem::path& settings_path, const AppSettings& settings);

}  // namespace kv::settings
