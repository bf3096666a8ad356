/*
 * Builds a mock session step by step, ends it, and passes its traffic events on. Start-up binds
 * the port, loads and validates the collection, builds the shared state and the session, and
 * serves last; a failure on the way closes the listener and returns the error. The session and its
 * reload jobs share ownership of the state, so a job can finish after the session has gone.
 * Shutting down closes the traffic list before the listener.
 */
#include "mock/session.hpp"

#include <atomic>

#include "base/runtime.hpp"
#include "mock/record.hpp"

namespace kv::mock {

namespace {

std::atomic<std::uint64_t> next_session_id{1};

}  // namespace

RunningMockSession::RunningMockSession(std::shared_ptr<MockServerState> state, std::shared_ptr<MockListener> listener)
    : state_(std::move(state)), listener_(std::move(listener)), subscription_(state_->events.subscribe()) {}

RunningMockSession::~RunningMockSession() { shut_down(); }

base::Task<base::Result<std::optional<std::string>>> RunningMockSession::reload() {
    // The job holds the state itself rather than `this`, so the session may go while the job is
    // still on the pool.
    auto job = [state = state_]() -> base::Result<std::optional<std::string>> {
        if (auto reloaded = reload_mock_rules(*state); !reloaded) return base::fail(std::move(reloaded.error()));
        auto upstream = current_upstream(*state);
        if (upstream) upstream = mask_url_password(*upstream);
        return upstream;
    };
    co_return co_await state_->runtime.run_blocking(base::Work::file, std::move(job));
}

void RunningMockSession::shut_down() noexcept {
    state_->mark_stopped();
    if (listener_) listener_->close();
}

base::Result<std::shared_ptr<RunningMockSession>> start_mock_server(base::Runtime& runtime, MockStartOptions options) {
    auto listener = bind_mock_listener(runtime, options.port, options.limits);
    if (!listener) return base::fail(std::move(listener.error()));
    // Takes the port from the listener, since a requested port of 0 gets a free one.
    MockConfig config{std::move(options.root), std::move(options.environment), options.mode, (*listener)->port()};
    if (config.environment && config.environment->empty()) config.environment.reset();

    auto collection = model::load_collection(config.root);
    if (!collection) {
        (*listener)->close();
        return base::fail(std::move(collection.error()));
    }
    auto rules = validate_mock_rules(std::move(*collection), config.environment, config.mode, config.port,
                                     *options.secrets);
    if (!rules) {
        (*listener)->close();
        return base::fail(std::move(rules.error()));
    }
    const std::uint64_t id = next_session_id.fetch_add(1);
    auto state = std::make_shared<MockServerState>(std::move(config), id, options.record, std::move(options.secrets),
                                                   std::move(options.upstream_clients), runtime,
                                                   *options.request_write_lock, std::move(*rules));
    // The session subscribes in its constructor, so it must exist before serving starts, or the
    // first events would come before its receiver.
    auto session = std::make_shared<RunningMockSession>(state, *listener);
    (*listener)->serve(std::move(state));
    return session;
}

base::Task<void> forward_mock_events(EventEmitter emit, TrafficBroadcast::Receiver receiver) {
    // The texts of the last turn stay, so that the next one copies its texts into their room.
    std::vector<std::string> ready;
    for (;;) {
        // Every event sent since the last turn at once, so that a burst costs one wake-up.
        std::size_t count = 0;
        const auto got = co_await receiver.recv_all(ready, count);
        if (got == TrafficBroadcast::Got::closed) co_return;
        if (!emit) continue;
        // Goes up to `count`, not the size of `ready`: texts past it may be left from an earlier,
        // larger turn.
        for (std::size_t i = 0; i < count; ++i) {
            try {
                emit(ready[i]);
            } catch (...) {
                // The front end missing an event is no reason to stop forwarding.
            }
            if (ready[i].capacity() > kept_event_text_room) std::string().swap(ready[i]);
        }
    }
}

}  // namespace kv::mock
