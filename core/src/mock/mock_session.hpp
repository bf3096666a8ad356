#pragma once
// A running mock server session; the application state keeps at most one.

namespace kv::mock {

class MockSession;

}  // namespace kv::mock
