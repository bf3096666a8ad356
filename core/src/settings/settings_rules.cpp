/*
 * Turns the text of settings.json into AppSettings and then settles what the text left open.
 * read_settings_text also records whether the onboarding key was present, and
 * apply_onboarding_default relies on that record, so the SettingsFile must be passed on unchanged
 * between them. repair_workspaces works on the settings alone.
 */
#include "settings/settings_rules.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "settings/settings_json.hpp"

namespace kv::settings {

namespace fs = std::filesystem;

namespace {

// The components that decide path sameness: "." after the first component is left out.
std::vector<std::string> sameness_components(const fs::path& p) {
    std::vector<std::string> parts;
    for (std::string& part : base::path_components(p)) {
        // Only a leading "." survives: components ".", "a", ".", "b" become ".", "a", "b", which
        // still differ from "a", "b".
        if (part == "." && !parts.empty()) continue;
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace

base::AppError settings_error(std::string_view message, std::string detail) {
    return base::app_error_with_detail("settings_error", message, std::move(detail));
}

base::Result<SettingsFile> read_settings_text(std::string_view text) {
    const auto invalid = [](std::string detail) {
        return base::fail(settings_error("invalid app settings", std::move(detail)));
    };
    auto value = base::parse_json_value(text);
    if (!value) return invalid(std::move(value.error()));
    SettingsFile file;
    // Must be taken from the raw value: once read into AppSettings, a missing key and a written
    // false look the same.
    file.has_onboarding_key = value->is_object() && value->contains("onboardingComplete");
    auto read = app_settings_from_value(*value);
    if (!read) return invalid(std::move(read.error()));
    file.settings = std::move(*read);
    return file;
}

void apply_onboarding_default(SettingsFile& file, const fs::path& earlier_default_root) {
    if (file.has_onboarding_key) return;
    file.settings.onboarding_complete =
        !same_path_components(fs::path(file.settings.collections_root), earlier_default_root);
}

void repair_workspaces(AppSettings& settings) {
    if (settings.workspaces.empty()) {
        settings.workspaces.push_back(WorkspaceConfig{"Personal", settings.collections_root, std::nullopt});
    }
    bool active_known = false;
    for (const WorkspaceConfig& workspace : settings.workspaces) {
        if (workspace.root == settings.active_workspace_root) active_known = true;
    }
    // front() is valid because an empty list was given an entry above.
    if (!active_known) settings.active_workspace_root = settings.workspaces.front().root;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
    return sameness_components(a) == sameness_components(b);
}

}  // namespace kv::settings
