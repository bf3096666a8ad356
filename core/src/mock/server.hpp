#pragma once
// The HTTP server of a mock session on 127.0.0.1: a listener bound before anything else of the
// session is built, then serving every request through handle_mock_request. Each connection
// reads, answers and frames its requests in mock/connection.cpp.

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "mock/server_limits.hpp"
#include "mock/server_state.hpp"

namespace kv::base {
class Runtime;
}

namespace kv::mock {

class MockListener {
public:
    virtual ~MockListener() = default;
    // The port actually bound.
    virtual std::uint16_t port() const = 0;
    // Starts accepting connections, each served with the state.
    virtual void serve(std::shared_ptr<MockServerState> state) = 0;
    // Closes the listener before it returns (so the port can be bound again at once); open
    // connections close when idle, busy ones after their current answer. Any thread.
    virtual void close() noexcept = 0;
};

// Binds 127.0.0.1 at `port` (0: a free port) with SO_REUSEADDR. Failures: "mock_error" with
// "cannot bind port {}" (the port asked for), "cannot configure listener" or "cannot read
// listener address", the system's text as detail; the listener is then closed.
base::Result<std::shared_ptr<MockListener>> bind_mock_listener(base::Runtime& runtime, std::uint16_t port,
                                                               const MockServerLimits& limits = {});

}  // namespace kv::mock
