/*
 * Reloads the mock session in the shared slot and turns the outcome into one JSON event. The
 * slot's lock is held from the lookup until the event is out, so whoever replaces the session
 * under that lock waits for both.
 */
#include "app/mock_reload.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/app_error_json.hpp"
#include "base/json_write.hpp"

namespace kv::app {

namespace {

void emit_payload(shell::Shell& shell, std::string_view event, base::JsonWriter&& writer) {
    // Text that the writer cannot finish means no event at all.
    auto text = std::move(writer).finish();
    if (text) shell.emit(event, *text);
}

base::Task<void> reload_session(shell::AppHandle app, std::shared_ptr<AppState> state) {
    auto slot = co_await state->mock_session.lock();
    const std::shared_ptr<mock::MockSession> session = *slot;
    if (!session) co_return;
    auto reloaded = co_await session->reload();

    base::JsonWriter w;
    w.begin_object();
    w.member("sessionId", session->session_id());
    if (reloaded) {
        w.key("upstream");
        // Two layers: the result tells success, the optional inside it whether there is an
        // upstream; without one the payload ends in "upstream":null.
        if (*reloaded) {
            w.string(**reloaded);
        } else {
            w.null();
        }
        w.end_object();
        emit_payload(*app, "mock:reloaded", std::move(w));
    } else {
        w.key("error");
        base::app_error_write_json(w, reloaded.error());
        w.end_object();
        emit_payload(*app, "mock:reload-error", std::move(w));
    }
}

}  // namespace

base::Task<void> mock_reload(shell::AppHandle app) {
    if (!app) co_return;
    try {
        std::shared_ptr<AppState> state = app->state().get<AppState>();
        if (!state) co_return;
        co_await reload_session(app, std::move(state));
    } catch (...) {
        // Nobody to report to; the next burst tries again.
    }
}

}  // namespace kv::app
