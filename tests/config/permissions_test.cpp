// The page permissions: the table's size, and the decisions over the granted keys and the
// refusals (the same fixture as the window tests).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "config/generated_context.hpp"
#include "config/permissions.hpp"

namespace {

using kv::config::CallerOrigin;
using kv::config::Decision;

// Follows an access decision from the bottom up: the permission table is built, a capability is
// resolved against it into granted keys, and decide() is then asked about single calls. The
// resolving test and the deciding test read their expected keys from the same JSON file, so a
// change to the grants has to reach that file too. Tests build their own table or grants, which
// lets one of them edit its table without disturbing the rest.
nlohmann::json grants_fixture() {
    std::ifstream in(std::string(KELVANORE_TEST_DATA) + "/window/grants.json");
    return nlohmann::json::parse(in);
}

TEST(PermissionTable, HoldsEveryGroupsAllowAndDenyPermissions) {
    const auto table = kv::config::build_permission_table();
    const std::map<std::string, std::size_t> expected = {
        {"core", 0},          {"core:app", 30},   {"core:event", 8},    {"core:image", 10},
        {"core:menu", 44},    {"core:path", 16},  {"core:resources", 2}, {"core:tray", 24},
        {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},      {"updater", 8}};
    // Counting into a map and comparing it whole also catches a group that is new or has gone, not
    // just a wrong number.
    std::map<std::string, std::size_t> counts;
    std::size_t allow = 0, total = 0;
    for (const auto& [key, group] : table) {
        counts[key] = group.permissions.size();
        total += group.permissions.size();
        // The bool adds 1 or 0. Of the 344 permissions 172 must start with "allow-", which leaves
        // the other half for their refusing counterparts.
        for (const auto& [id, p] : group.permissions) allow += id.starts_with("allow-");
        ASSERT_TRUE(group.default_set.has_value()) << key;
        EXPECT_EQ(group.default_set->identifier, "default");
    }
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(total, 344u);
    EXPECT_EQ(allow, 172u);
    // "ask" and "confirm" stand for the message dialog.
    EXPECT_EQ(table.at("dialog").permissions.at("allow-confirm").allowed_commands, std::vector<std::string>{"message"});
    EXPECT_EQ(table.at("dialog").permissions.at("deny-ask").denied_commands, std::vector<std::string>{"message"});
}

TEST(AccessList, ResolvesTheCapabilityToTheGrantedKeys) {
    const auto grants = kv::config::build_page_grants();
    const auto fixture = grants_fixture();
    std::vector<std::string> keys;
    for (const auto& [key, list] : grants.access.allowed) {
        keys.push_back(key);
        // One grant for each key; the check also makes sure that list[0] exists.
        ASSERT_EQ(list.size(), 1u) << key;
        EXPECT_TRUE(std::holds_alternative<kv::config::LocalContext>(list[0].context));
        EXPECT_TRUE(list[0].webviews.empty());
    }
    // Two lists are compared, not two sets: the fixture has to name the keys in the order in which
    // the allowed keys are iterated.
    EXPECT_EQ(keys, fixture["allowed"].get<std::vector<std::string>>());
    EXPECT_TRUE(grants.access.denied.empty());
    // No application command is listed, and with these grants the deciding test sees even
    // "no_such_command" pass as an application command.
    EXPECT_FALSE(grants.access.app_commands_listed);
}

TEST(AccessList, UnknownReferencesAndSetLoopsStopTheBuild) {
    auto table = kv::config::build_permission_table();
    // Here the group exists but has no such permission; the next call names a group that does not
    // exist.
    EXPECT_THROW(kv::config::resolve_capability(table, {"core:window:allow-fly"}, "main"), std::invalid_argument);
    EXPECT_THROW(kv::config::resolve_capability(table, {"nothing:default"}, "main"), std::invalid_argument);
    // A set that names itself would never end; the depth bound stops it.
    table.at("dialog").default_set->members.push_back("dialog:default");
    EXPECT_THROW(kv::config::resolve_capability(table, {"dialog:default"}, "main"), std::invalid_argument);
}

TEST(Decide, FollowsTheFiveSteps) {
    const auto grants = kv::config::build_page_grants();
    const auto fixture = grants_fixture();
    const CallerOrigin local{true, ""};
    const CallerOrigin foreign{false, "https://example.com/"};
    for (const auto& key : fixture["allowed"]) {
        const std::string k = key.get<std::string>();
        EXPECT_EQ(decide(grants.access, k, "main", "main", local), Decision::shell_command) << k;
        // The webview's label plays no part; the window's does, and so does the origin.
        EXPECT_EQ(decide(grants.access, k, "main", "other", local), Decision::shell_command) << k;
        EXPECT_EQ(decide(grants.access, k, "other", "main", local), Decision::refused) << k;
        EXPECT_EQ(decide(grants.access, k, "main", "main", foreign), Decision::refused) << k;
    }
    // These keys are asked from the same window and origin that succeed above, so the missing
    // grant alone accounts for the refusal.
    for (const auto& key : fixture["refused"]) {
        EXPECT_EQ(decide(grants.access, key.get<std::string>(), "main", "main", local), Decision::refused) << key;
    }
    struct Case {
        std::string command;
        std::string window;
        CallerOrigin origin;
        Decision expected;
    };
    // Names without a plugin prefix pass from a local origin whatever the window, even unknown
    // ones, and are refused from a foreign origin. The channel fetch command passes although both
    // its window and its origin would fail a granted key.
    const std::vector<Case> cases = {
        {"settings_get", "main", local, Decision::application_command},
        {"request_send", "other", local, Decision::application_command},
        {"update_install", "main", local, Decision::application_command},
        {"settings_get", "main", foreign, Decision::refused},
        {"no_such_command", "main", local, Decision::application_command},
        {std::string(kv::config::channel_fetch_command), "other", foreign, Decision::shell_command},
    };
    for (const Case& c : cases) EXPECT_EQ(decide(grants.access, c.command, c.window, "main", c.origin), c.expected) << c.command;
    EXPECT_EQ(kv::config::not_allowed_text("plugin:window|minimize"), "Command plugin:window|minimize not allowed by ACL");
}

TEST(LabelPattern, MatchesLiteralsAndWildcards) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // A pattern has to cover the whole label and minds case: "main" matches neither "Main" nor
    // "main2". "?" stands for one character and "[ab]" for one of those listed.
    const Case cases[] = {{"main", "main", true},   {"main", "Main", false}, {"main", "main2", false},
                          {"*", "anything", true},  {"m?in", "main", true},  {"win-*", "win-2", true},
                          {"win-*", "main", false}, {"[ab]x", "bx", true}};
    for (const Case& c : cases) EXPECT_EQ(kv::config::LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern;
}

}  // namespace
