#pragma once
// A running mock server session; the application state keeps at most one. The server itself
// implements this interface; the application shell only reloads and ends sessions through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"

namespace kv::mock {

class MockSession {
public:
    virtual ~MockSession() = default;

    virtual std::uint64_t session_id() const = 0;

    // Loads the collection and the mock settings again from the session's own folder and
    // replaces the compiled rules. Gives the upstream base URL of the new settings (none when
    // there is none), or the error of the load, after which the old rules stay.
    virtual base::Task<base::Result<std::optional<std::string>>> reload() = 0;

    // Closes the traffic broadcast and signals the HTTP server to shut down; does not wait for
    // the server to finish.
    virtual void shut_down() noexcept = 0;
};

// Ends a session that the caller has taken out of the application state's slot: shuts it down
// and releases the caller's reference (its shared state and task handles go with the last
// one). Never fails.
void drop_mock_session(std::shared_ptr<MockSession> session) noexcept;

}  // namespace kv::mock
