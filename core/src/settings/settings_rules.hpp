#pragma once
// The rules that start-up applies to the settings: reading settings.json's text, the onboarding
// flag of files written before onboarding existed, and the repair of the workspace list. No
// folder or file is touched here.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "settings/settings.hpp"

namespace kv::settings {

// "settings_error" with a message and the reason as detail.
base::AppError settings_error(std::string_view message, std::string detail);

// What settings.json's text holds, and whether it names onboardingComplete at all.
struct SettingsFile {
    AppSettings settings;
    bool has_onboarding_key = false;
};

// Reads settings.json's text; "settings_error" "invalid app settings" with the reader's message
// (for JSON syntax, with line and column) as detail.
base::Result<SettingsFile> read_settings_text(std::string_view text);

// Settings written before onboarding existed: onboarding counts as done unless the collections
// folder is still the one that earlier versions used by default.
void apply_onboarding_default(SettingsFile& file, const std::filesystem::path& earlier_default_root);

// At least one workspace ("Personal" at the collections folder), and an active workspace root
// that is one of the list, compared as exact text (else the first workspace's).
void repair_workspaces(AppSettings& settings);

// Whether two paths name the same path component by component: repeated separators, a
// trailing separator and "." components inside the path do not count; letter case does.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kv::settings
