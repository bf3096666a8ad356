// The built-in configuration's values and the version order the update check relies on.

#include <gtest/gtest.h>

#include "config/generated_context.hpp"

namespace {

// Compares the built-in configuration with literals written out here, so a changed setting has to
// be changed in both places. The version tests stand apart from it: they parse texts and compare
// neighbours of one ascending list in both directions, which catches an order that holds only one
// way round.
TEST(GeneratedContext, HoldsTheBuiltInValues) {
    const auto c = kv::config::context_thread_body();
    EXPECT_EQ(c.identity.identifier, "com.kelvanore.desktop");
    EXPECT_EQ(c.identity.product_name, "Kelvanore");
    EXPECT_EQ(c.identity.version, "0.3.4");
    EXPECT_EQ(c.package.version_text, KELVANORE_VERSION);
    // Stops the test when the list is empty, as windows[0] is read next.
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kelvanore");
    EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 620);
    EXPECT_FALSE(w.max_width || w.max_height);
    // A window setting that is not given takes the shell's value.
    const kv::config::WindowSettings plain;
    EXPECT_EQ(plain.width, 800);
    EXPECT_EQ(plain.height, 600);
    EXPECT_FALSE(plain.center);
    // The policies are pinned by length: one character more or less needs a new number here.
    EXPECT_EQ(c.security.release_policy.size(), 143u);
    EXPECT_EQ(c.security.development_policy.size(), 163u);
    EXPECT_EQ(c.build.development_address.href(), "http://localhost:1420/");
    const auto& updater = c.plugins.at("updater");
    ASSERT_EQ(updater["endpoints"].size(), 2u);
    for (const auto& e : updater["endpoints"]) {
        EXPECT_TRUE(e.get<std::string>().starts_with("https://"));
        // The {{target}} placeholder must still stand unfilled in the configuration.
        EXPECT_TRUE(e.get<std::string>().ends_with("/releases/latest-{{target}}.json"));
    }
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater.size(), 2u);
    EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
    EXPECT_EQ(c.front_end.every_page_hash.size(), 53u);
    EXPECT_NE(c.front_end.find("/index.html"), nullptr);
}

TEST(SemanticVersion, ParsesAndOrdersByPrecedence) {
    // Missing or surplus parts, a letter for a number, a leading zero (also in a numeric
    // pre-release part), an empty pre-release, build or dotted part, and a "v" in front must all
    // be refused.
    const char* bad[] = {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b"};
    for (const char* text : bad) EXPECT_FALSE(kv::config::parse_semantic_version(text)) << text;
    // Each older than the next.
    const char* order[] = {"0.3.3",       "0.3.4-alpha",   "0.3.4-alpha.1", "0.3.4-alpha.beta", "0.3.4-beta.2",
                           "0.3.4-beta.11", "0.3.4-rc.1", "0.3.4",         "0.3.10",           "1.0.0"};
    // Ten entries give nine pairs. beta.2 before beta.11 and 0.3.4 before 0.3.10 hold only when
    // digits are compared as numbers, since as text "11" sorts before "2".
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        auto a = kv::config::parse_semantic_version(order[i]);
        auto b = kv::config::parse_semantic_version(order[i + 1]);
        ASSERT_TRUE(a && b) << order[i];
        EXPECT_LT(kv::config::compare_versions(*a, *b), 0) << order[i] << " < " << order[i + 1];
        EXPECT_GT(kv::config::compare_versions(*b, *a), 0) << order[i + 1] << " > " << order[i];
    }
    // Build metadata takes no part in the order, so +a and +b tie.
    EXPECT_EQ(kv::config::compare_versions(*kv::config::parse_semantic_version("1.0.0+a"),
                                           *kv::config::parse_semantic_version("1.0.0+b")),
              0);
}

}  // namespace
