#pragma once
// Starting and ending a mock session: the listener bound first, then the collection loaded and
// compiled, the shared state built and the server serving; the end marks the state stopped and
// closes the listener before it returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mock/mock_session.hpp"
#include "mock/server.hpp"
#include "mock/server_state.hpp"
#include <functional>

namespace kv::base {
class Runtime;
}

namespace kv::mock {

struct MockStartOptions {
    std::filesystem::path root;  // canonical
    std::uint16_t port = 0;
    std::optional<std::string> environment;  // an empty text counts as none
    bool record = false;
    MockMode mode = MockMode::mock;
    std::shared_ptr<const vars::SecretStore> secrets;
    std::shared_ptr<const UpstreamClientSource> upstream_clients;
    model::RequestFileLock* request_write_lock = nullptr;
    MockServerLimits limits;
};

class RunningMockSession final : public MockSession {
public:
    RunningMockSession(std::shared_ptr<MockServerState> state, std::shared_ptr<MockListener> listener);
    ~RunningMockSession() override;

    std::uint64_t session_id() const override { return state_->session_id; }
    base::Task<base::Result<std::optional<std::string>>> reload() override;
    void shut_down() noexcept override;

    const std::shared_ptr<MockServerState>& state() const { return state_; }
    std::uint16_t port() const { return state_->config.port; }
    // A receiver of the session's traffic from now on, for the event forwarder.
    TrafficBroadcast::Receiver subscribe() const { return subscription_.resubscribe(); }

private:
    std::shared_ptr<MockServerState> state_;
    std::shared_ptr<MockListener> listener_;
    TrafficBroadcast::Receiver subscription_;
};

// Binds, loads and compiles the collection (without drafts) and serves. Blocking: call on the
// blocking pool. A failure closes the listener, and takes no session id unless the state was built.
base::Result<std::shared_ptr<RunningMockSession>> start_mock_server(base::Runtime& runtime, MockStartOptions options);

// Hands the JSON of every traffic event to `emit` until the channel closes; a receiver that fell
// behind skips what it missed. Spawn it on a strand.
using EventEmitter = std::function<void(const std::string& payload_json)>;
base::Task<void> forward_mock_events(EventEmitter emit, TrafficBroadcast::Receiver receiver);

}  // namespace kv::mock
