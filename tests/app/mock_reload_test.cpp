// The mock server's reload after changes on disk and the end of a session, against a stand-in
// session in the application state's slot.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mock_reload.hpp"
#include "base/app_error.hpp"
#include "mock/mock_session.hpp"
#include "support/in_process.hpp"

using kv::test::InProcess;

namespace {

// Answers every reload with the outcome it was made with and counts the calls; its id, 7, is the
// sessionId the expected payloads carry.
class StandInSession final : public kv::mock::MockSession {
public:
    explicit StandInSession(kv::base::Result<std::optional<std::string>> outcome) : outcome_(std::move(outcome)) {}
    std::uint64_t session_id() const override { return 7; }
    kv::base::Task<kv::base::Result<std::optional<std::string>>> reload() override {
        ++reloads;
        // A copy, since co_return does not move from a member, so a further reload would give the
        // same outcome.
        co_return outcome_;
    }
    void shut_down() noexcept override { ++shutdowns; }

    std::atomic<int> reloads{0};
    std::atomic<int> shutdowns{0};

private:
    kv::base::Result<std::optional<std::string>> outcome_;
};

// Puts the session in the slot as the running one. The coroutine's guard is gone when block_on
// returns, so a reload started next finds the slot unlocked.
void put_session(InProcess& app, std::shared_ptr<kv::mock::MockSession> session) {
    app.runtime().block_on([](kv::app::AppState& state, std::shared_ptr<kv::mock::MockSession> s) -> kv::base::Task<void> {
        auto slot = co_await state.mock_session.lock();
        *slot = std::move(s);
    }(app.state(), std::move(session)));
}

}  // namespace

TEST(MockReload, EmitsTheOutcomeOfTheRunningSessionsReload) {
    struct Case {
        kv::base::Result<std::optional<std::string>> outcome;
        std::string event;
        std::string payload;
    };
    // An outcome with a URL and one without both count as reloaded, the empty one with a null
    // upstream; only a failure changes the event's name, and its code, message and detail go into
    // the payload. Payloads are compared as text, so the order of the keys counts.
    const std::vector<Case> cases = {
        {std::optional<std::string>("http://upstream.test"), "mock:reloaded",
         R"({"sessionId":7,"upstream":"http://upstream.test"})"},
        {std::optional<std::string>(), "mock:reloaded", R"({"sessionId":7,"upstream":null})"},
        {kv::base::fail(kv::base::app_error_with_detail("yaml_invalid", "invalid YAML in /c/a.yaml", "line 1")),
         "mock:reload-error",
         R"({"sessionId":7,"error":{"code":"yaml_invalid","message":"invalid YAML in /c/a.yaml","detail":"line 1"}})"},
    };
    for (const Case& c : cases) {
        InProcess app;
        auto session = std::make_shared<StandInSession>(c.outcome);
        put_session(app, session);
        app.runtime().block_on(kv::app::mock_reload(app.handle()));
        EXPECT_EQ(session->reloads, 1);
        const auto events = app.shell().events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, c.event);
        EXPECT_EQ(events[0].payload, c.payload);
    }
}

TEST(MockReload, DoesNothingWithoutARunningSession) {
    InProcess app;
    app.runtime().block_on(kv::app::mock_reload(app.handle()));
    app.runtime().block_on(kv::app::mock_reload(nullptr));
    EXPECT_TRUE(app.shell().events().empty());
}

// The second reference lets the count be read after the drop. Two owners become one when the
// session is moved in and dropped, and none after the reset, so the weak pointer expires only if
// the drop kept no reference.
TEST(MockSession, DropShutsTheSessionDownAndReleasesTheReference) {
    auto session = std::make_shared<StandInSession>(std::optional<std::string>());
    std::weak_ptr<StandInSession> watch = session;
    auto keep = session;
    kv::mock::drop_mock_session(std::move(session));
    EXPECT_EQ(keep->shutdowns, 1);
    keep.reset();
    EXPECT_TRUE(watch.expired());
    kv::mock::drop_mock_session(nullptr);
}
