// The application state as build_app_state assembles it.

#include <gtest/gtest.h>

#include <chrono>

#include "app/startup.hpp"
#include "base/app_error.hpp"
#include "shell/shell.hpp"
#include "support/program.hpp"

namespace {

// Takes its three folders from a sandbox, so the state under test is built from paths inside it,
// and drops what is emitted, since no test here looks at events.
class FolderShell final : public kv::shell::Shell {
public:
    explicit FolderShell(const kv::test::Sandbox& box) : box_(box) {}
    kv::shell::FolderResult app_config_dir() const override { return box_.config_dir(); }
    kv::shell::FolderResult app_data_dir() const override { return box_.data_dir(); }
    kv::shell::FolderResult home_dir() const override { return box_.home(); }
    void emit(std::string_view, std::string_view) override {}

private:
    // Held by reference, so the sandbox must outlive the shell: each test declares its box first,
    // and locals are destroyed in reverse order.
    const kv::test::Sandbox& box_;
};

}  // namespace

TEST(AppState, StartsWithTheSavedSettingsTheDefaultClientAndEmptyParts) {
    kv::test::Sandbox box;
    FolderShell shell(box);
    auto state = kv::app::build_app_state(shell);
    ASSERT_TRUE(state) << kv::base::app_error_debug(state.error());
    // The first star opens the result, the second the pointer in it; the assertion above has to
    // come first, as a failed result holds no state.
    kv::app::AppState& s = **state;

    EXPECT_EQ(s.settings_path, box.settings_file());
    const kv::settings::AppSettings settings = kv::app::read_settings(s);
    EXPECT_EQ(settings.collections_root, box.default_root().string());
    ASSERT_EQ(settings.workspaces.size(), 1u);
    EXPECT_EQ(settings.workspaces[0].name, "Personal");

    ASSERT_TRUE(s.default_client);
    EXPECT_EQ(s.default_client->time_limit(), std::chrono::seconds(30));
    // Checked before the comparison below, which two null jars would pass.
    ASSERT_TRUE(s.cookie_jar);
    EXPECT_EQ(s.default_client->cookie_jar(), s.cookie_jar) << "the client must use the application's jar";

    EXPECT_TRUE(s.proxy_client_cache->lock()->empty());
    EXPECT_TRUE(s.tls_client_cache.lock()->empty());
    EXPECT_FALSE(s.watcher_slot.lock()->running());
    EXPECT_TRUE(s.cancel_registry.lock()->empty());
    // Owning the lock shows that nothing kept it after the start.
    EXPECT_TRUE(s.sync_lock.try_lock().owns_lock());
}

TEST(AppState, SetupRegistersTheStateOnce) {
    kv::test::Sandbox box;
    auto shell = std::make_shared<FolderShell>(box);
    ASSERT_TRUE(kv::app::setup_app(shell));
    EXPECT_NE(shell->state().get<kv::app::AppState>(), nullptr);
}
