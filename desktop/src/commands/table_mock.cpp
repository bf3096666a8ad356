// Commands of the mock server. One entry per command: name, what it uses, the arguments in
// reading order, and the body.
//
// Every command takes the mock session slot first. Starting, stopping, recording and draft
// changes bind ports, read collections and wait on the session's reconfiguration lock, so they
// run as file jobs of the runtime, never on the io threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/file_job.hpp"
#include "commands/table_parts.hpp"
#include "http/curl_library.hpp"
#include "http/tls_profiles.hpp"
#include "mock/draft_json.hpp"
#include "mock/record.hpp"
#include "mock/session.hpp"
#include "model/request_path.hpp"

namespace kv::commands {

// ---- argument and reply forms ----------------------------------------------------------------

using MockModeArg = mock::MockMode;
using RecordingDraftListArg = std::vector<mock::RecordingDraft>;

// What mock_start replies once the server is up. The session_id is the handle for the later
// commands: they compare it with the session in the slot, so a caller still holding an older id
// does not act on a newer server.
struct MockStartResult {
    std::uint64_t session_id = 0;
    std::string url;
    std::optional<std::string> upstream;
};

template <>
struct ReplyForm<MockStartResult> {
    // The keys are spelled out here because they differ from the member names: session_id goes out
    // as sessionId. Renaming a key changes what the caller has to read.
    static ReplyText write(MockStartResult result) {
        base::JsonWriter w;
        w.begin_object();
        w.member("sessionId", result.session_id);
        w.member("url", result.url);
        w.member("upstream", result.upstream);
        w.end_object();
        return std::move(w).finish();
    }
};

template <>
struct ReplyForm<std::vector<mock::RecordingDraft>> {
    static ReplyText write(const std::vector<mock::RecordingDraft>& drafts) { return base::to_json_text(drafts); }
};

template <>
struct ReplyForm<mock::MockExchange> {
    static ReplyText write(const mock::MockExchange& exchange) { return base::to_json_text(exchange); }
};

namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using Slot = std::shared_ptr<mock::MockSession>;

// The pass-through's clients, by the TLS profile of the upstream's host.
class AppUpstreamClients final : public mock::UpstreamClientSource {
public:
    AppUpstreamClients(app::SharedSettings settings, app::SharedClientCache cache)
        : settings_(std::move(settings)), cache_(std::move(cache)) {}

    // Looks the client up again for each URL instead of keeping one here, so the choice is made
    // from the settings and cache handed over at that moment. A null handle gives the client build
    // error rather than a dereference.
    Result<http::SharedClient> client_for_url(const std::string& url) const override {
        if (!settings_ || !cache_) {
            return fail(http::client_build_error());
        }
        return http::cached_proxy_client_for_url(*settings_, *cache_, url);
    }

private:
    app::SharedSettings settings_;
    app::SharedClientCache cache_;
};

// Null both for an empty slot and for a session of another type, so callers need one test for "no
// server to act on".
mock::RunningMockSession* running(const Slot& slot) { return dynamic_cast<mock::RunningMockSession*>(slot.get()); }

// The running session when it has this id.
mock::RunningMockSession* session_with_id(const Slot& slot, std::uint64_t id) {
    // Callers hold the slot's lock while they use the returned pointer, since it is a plain
    // pointer into the slot. With session 7 running, id 6 gives null just as an empty slot does.
    mock::RunningMockSession* session = running(slot);
    return session != nullptr && session->session_id() == id ? session : nullptr;
}

// The error for commands that cannot answer without a session, here mock_record and
// mock_recordings; mock_stop, mock_clear and mock_resolve_recording treat a missing session as
// nothing left to do.
base::AppError not_running() { return base::app_error_new("not_found", "the mock server is not running"); }

// Ends the session taken out of the slot; its listener is closed when this returns.
Task<void> end_session(const Context& c, Slot session) {
    if (!session) co_return;
    // The lambda owns the session and is mutable so that it can move it on; the drop therefore
    // runs in the file job and not on the thread resuming this coroutine.
    auto drop = [session = std::move(session)]() mutable { mock::drop_mock_session(std::move(session)); };
    co_await file_job(c, std::move(drop));
}

Task<Result<MockStartResult>> mock_start(Context c, std::string root, std::uint16_t port,
                                         std::optional<std::string> environment, mock::MockMode mode, bool record,
                                         std::optional<std::vector<mock::RecordingDraft>> drafts) {
    // Checked before the slot is locked and emptied, so a wrong root is reported while a running
    // server carries on undisturbed.
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await file_job(c, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));

    // Held until the command returns, across each await below, so no other mock command sees the
    // slot between the old session and the new one.
    auto slot = co_await c.state->mock_session.lock();
    Slot previous = std::exchange(*slot, nullptr);
    // The old session must be fully ended before the new one starts, or a restart on the same port
    // would find it still bound. From here on a failure leaves the slot empty; the previous server
    // is not brought back.
    co_await end_session(c, std::move(previous));

    mock::MockStartOptions options;
    options.root = std::move(*folder);
    options.port = port;
    options.environment = std::move(environment);
    options.record = record;
    options.mode = mode;
    options.secrets = c.state->mock_secrets;
    options.upstream_clients = std::make_shared<AppUpstreamClients>(c.state->settings, c.state->proxy_client_cache);
    // The address of the application's own lock, the same one the import commands pass on, so both
    // sides take turns on request files. A separate lock would not exclude them.
    options.request_write_lock = &c.state->request_file_lock;
    base::Runtime& runtime = *c.runtime;
    auto start = [&runtime, options = std::move(options)]() mutable {
        return mock::start_mock_server(runtime, std::move(options));
    };
    auto started = co_await file_job(c, std::move(start));
    if (!started) co_return fail(std::move(started.error()));
    std::shared_ptr<mock::RunningMockSession> session = std::move(*started);

    // Without drafts an empty list is applied, so the call below is made either way.
    std::vector<mock::RecordingDraft> initial = drafts ? std::move(*drafts) : std::vector<mock::RecordingDraft>{};
    auto apply = [state = session->state(), initial = std::move(initial)] {
        return mock::set_mock_drafts(*state, initial);
    };
    auto applied = co_await file_job(c, std::move(apply));
    if (!applied) {
        // This session was never put in the slot, so no later mock_stop could reach it; it is
        // ended here before the error is returned.
        Slot failed = std::move(session);
        co_await end_session(c, std::move(failed));
        co_return fail(std::move(applied.error()));
    }

    MockStartResult result;
    result.session_id = session->session_id();
    result.url = "http://127.0.0.1:" + std::to_string(session->port());
    // The password is masked before the address leaves in the reply; with no current upstream the
    // field stays empty.
    if (auto upstream = mock::current_upstream(*session->state())) result.upstream = mock::mask_url_password(*upstream);
    // Subscribed before the session is published in the slot and before the forwarder is spawned,
    // which then takes over the receiver.
    mock::TrafficBroadcast::Receiver receiver = session->subscribe();
    *slot = session;

    // Weak, so the forwarder does not keep the shell alive; once the shell is gone, payloads are
    // dropped.
    std::weak_ptr<shell::Shell> shell = c.app;
    mock::EventEmitter emit = [shell](const std::string& payload) {
        if (auto app = shell.lock()) app->emit_lossy("mock:event", payload);
    };
    // Runs on a strand of its own and is not awaited, so the reply goes out while events are still
    // being forwarded.
    runtime.spawn(runtime.make_strand(), mock::forward_mock_events(std::move(emit), std::move(receiver)));
    co_return result;
}

Task<Result<std::vector<mock::RecordingDraft>>> mock_stop(Context c, std::optional<std::uint64_t> session_id) {
    auto slot = co_await c.state->mock_session.lock();
    // A missing or outdated id is no error: the reply is an empty list and the slot stays as it
    // is, so a late stop for session 6 leaves session 7 running.
    if (!session_id || session_with_id(*slot, *session_id) == nullptr) co_return std::vector<mock::RecordingDraft>{};
    Slot session = std::exchange(*slot, nullptr);
    // The cast cannot give null here, because session_with_id has just matched this session under
    // the same lock.
    auto stop = [state = running(session)->state()] { return mock::stop_mock_state(*state); };
    auto drafts = co_await file_job(c, std::move(stop));
    // Ended after the drafts have been collected from its state, and still under the slot's lock,
    // so a following mock_start waits until the listener is closed.
    co_await end_session(c, std::move(session));
    co_return drafts;
}

Task<Result<mock::MockExchange>> mock_exchange(Context c, std::uint64_t id, std::uint64_t session_id) {
    auto slot = co_await c.state->mock_session.lock();
    if (const auto* session = session_with_id(*slot, session_id)) {
        if (auto found = session->state()->traffic.lock()->find(id)) co_return std::move(*found);
    }
    // One error covers both cases, a session that is no longer the running one and an id its
    // traffic does not hold.
    co_return fail(mock::traffic_entry_gone());
}

Task<Result<std::nullptr_t>> mock_clear(Context c, std::uint64_t session_id) {
    auto slot = co_await c.state->mock_session.lock();
    if (const auto* session = session_with_id(*slot, session_id)) session->state()->traffic.lock()->clear();
    co_return nullptr;
}

Task<Result<std::vector<mock::RecordingDraft>>> mock_record(Context c, std::string root, std::uint64_t id,
                                                            std::uint64_t session_id) {
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await file_job(c, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    auto slot = co_await c.state->mock_session.lock();
    const auto* session = session_with_id(*slot, session_id);
    // The id alone is not enough: the session must also serve the folder the caller named,
    // otherwise a recording could land in another collection.
    if (session == nullptr || !model::same_path(session->state()->config.root, *folder)) co_return fail(not_running());
    // Replies with the full list after the new recording, not just the added one, so the caller
    // can replace its copy.
    auto work = [state = session->state(), id]() -> Result<std::vector<mock::RecordingDraft>> {
        auto recorded = mock::record_from_traffic(*state, id);
        if (!recorded) return fail(std::move(recorded.error()));
        return mock::list_recordings(*state);
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<std::vector<mock::RecordingDraft>>> mock_recordings(Context c, std::uint64_t session_id) {
    auto slot = co_await c.state->mock_session.lock();
    const auto* session = session_with_id(*slot, session_id);
    if (session == nullptr) co_return fail(not_running());
    co_return mock::list_recordings(*session->state());
}

Task<Result<bool>> mock_resolve_recording(Context c, std::uint64_t session_id, std::string path,
                                          std::uint64_t revision) {
    auto slot = co_await c.state->mock_session.lock();
    const auto* session = session_with_id(*slot, session_id);
    // With the session gone there is no recording left to resolve, so this counts as done.
    if (session == nullptr) co_return true;
    auto work = [state = session->state(), path = fs::path(std::move(path)), revision] {
        return mock::resolve_recording(*state, path, revision);
    };
    co_return co_await file_job(c, std::move(work));
}

}  // namespace

// Arguments are matched to the body's parameters by position. mock_exchange takes two ids of the
// same type, so swapping them here would still compile and look up the wrong entry. mock_start
// alone uses HS, and it alone reads c.app.
void add_mock_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("mock_start", HS,
                args(text("root"), port("port"), opt_text("environment"), record<MockModeArg>("mode"),
                     boolean("record"), opt_record<RecordingDraftListArg>("drafts")),
                &mock_start),
        command("mock_stop", S, args(opt_id("sessionId")), &mock_stop),
        command("mock_exchange", S, args(id("id"), id("sessionId")), &mock_exchange),
        command("mock_clear", S, args(id("sessionId")), &mock_clear),
        command("mock_record", S, args(text("root"), id("id"), id("sessionId")), &mock_record),
        command("mock_recordings", S, args(id("sessionId")), &mock_recordings),
        command("mock_resolve_recording", S, args(id("sessionId"), text("path"), id("revision")),
                &mock_resolve_recording),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
