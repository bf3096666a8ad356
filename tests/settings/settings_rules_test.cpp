// The settings rules of start-up, without folders or files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings_rules.hpp"

using namespace kv::settings;

// Checks the settings rules on in-memory values: tables of literal cases drive the path
// comparison, the onboarding default and the workspace repair, while read failures are checked one
// by one. JSON text goes through read_settings_text first, and the onboarding default is then
// applied to the result in place.
TEST(SettingsRules, PathSamenessIgnoresEmptyAndInnerDotComponentsOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Repeated and trailing slashes and an inner "." drop out, so "/d/./collections" equals
    // "/d/collections". A leading "." counts, ".." is not resolved, and letter case and a leading
    // slash matter.
    const Case cases[] = {
        {"/d/collections", "/d/collections", true},
        {"/d//collections/", "/d/collections", true},
        {"/d/./collections", "/d/collections", true},
        {"./d", "./d", true},
        {"./d", "d", false},
        {"/d/Collections", "/d/collections", false},
        {"d/collections", "/d/collections", false},
        {"/d/x/../collections", "/d/collections", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    }
}

TEST(SettingsRules, OnboardingDefaultOnlyWithoutTheKey) {
    struct Case {
        const char* text;
        bool onboarding_complete;
    };
    // Without the key, onboarding counts as complete only when the root differs from the default
    // by components, so "/data//collections/" still gives false. A written key wins either way:
    // rows three and four share a root and differ only in the explicit false.
    const Case cases[] = {
        {R"({"collectionsRoot": "/data/collections"})", false},
        {R"({"collectionsRoot": "/data//collections/"})", false},
        {R"({"collectionsRoot": "/home/me/work"})", true},
        {R"({"collectionsRoot": "/home/me/work", "onboardingComplete": false})", false},
        {R"({"collectionsRoot": "/data/collections", "onboardingComplete": true})", true},
    };
    for (const Case& c : cases) {
        auto file = read_settings_text(c.text);
        ASSERT_TRUE(file) << c.text;
        apply_onboarding_default(*file, "/data/collections");
        EXPECT_EQ(file->settings.onboarding_complete, c.onboarding_complete) << c.text;
    }
}

TEST(SettingsRules, ReadFailuresAreSettingsErrorsWithTheReadersDetail) {
    // The second line is 17 characters long, two spaces and the bracket included, hence column 17
    // in the detail.
    auto syntax = read_settings_text("{\n  \"workspaces\": [");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error(), (kv::base::AppError{"settings_error", "invalid app settings",
                                                  "EOF while parsing a value at line 2 column 17"}));
    // Well-formed JSON with a wrong type fails under the same code, but its detail carries no
    // position.
    auto type = read_settings_text(R"({"onboardingComplete": 1})");
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().code, "settings_error");
    EXPECT_EQ(type.error().detail, "invalid type: integer `1`, expected a boolean");
}

TEST(SettingsRules, WorkspaceRepair) {
    const WorkspaceConfig a{"A", "/a", std::nullopt};
    const WorkspaceConfig b{"B", "/b", std::nullopt};
    struct Case {
        std::vector<WorkspaceConfig> workspaces;
        std::string active;
        std::vector<WorkspaceConfig> expected_workspaces;
        std::string expected_active;
    };
    // An empty list gains "Personal" at collections_root, which becomes active whatever was active
    // before. Otherwise the active root must match a workspace root as exact text: "/b/" does not
    // match "/b" and falls back to the first workspace, "/a".
    const std::vector<Case> cases = {
        {{}, "", {{"Personal", "/root", std::nullopt}}, "/root"},
        {{}, "/b", {{"Personal", "/root", std::nullopt}}, "/root"},
        {{a, b}, "/b", {a, b}, "/b"},
        {{a, b}, "/b/", {a, b}, "/a"},
        {{a, b}, "", {a, b}, "/a"},
    };
    for (const Case& c : cases) {
        AppSettings settings;
        settings.collections_root = "/root";
        settings.workspaces = c.workspaces;
        settings.active_workspace_root = c.active;
        repair_workspaces(settings);
        EXPECT_EQ(settings.workspaces, c.expected_workspaces) << c.active;
        EXPECT_EQ(settings.active_workspace_root, c.expected_active) << c.active;
    }
}
