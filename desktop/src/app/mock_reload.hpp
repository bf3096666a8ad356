#pragma once
// The mock server's reload after changes on disk, run for the watch thread of the open collection.

#include "shell/shell.hpp"

namespace kv::app {

// Runs one task on the runtime and blocks the calling thread until it ends: under the lock of
// the mock session slot, reloads the running session from its own folder and emits
// "mock:reloaded" {"sessionId","upstream"} or "mock:reload-error" {"sessionId","error"}. Does
// nothing when no mock server runs, or when the state or the runtime is not registered with
// the shell. Never call it from a worker thread of the runtime.
void emit_mock_reload(const shell::AppHandle& app) noexcept;

}  // namespace kv::app
