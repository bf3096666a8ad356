/*
 * Ending a session signals shutdown before giving up the reference; null is ignored.
 */
#include "mock/mock_session.hpp"

namespace kv::mock {

void drop_mock_session(std::shared_ptr<MockSession> session) noexcept {
    if (!session) return;
    session->shut_down();
    session.reset();
}

}  // namespace kv::mock
