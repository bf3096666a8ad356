#pragma once
// The mock server's reload after changes on disk, awaited by the watch task of the open collection.

#include "base/task.hpp"
#include "shell/shell.hpp"

namespace kv::app {

// Under the lock of the mock session slot, reloads the running session from its own folder and
// emits "mock:reloaded" {"sessionId","upstream"} or "mock:reload-error" {"sessionId","error"}.
// Does nothing when no mock server runs or the state is not registered with the shell. Never
// fails: a reload that fails this way has nobody to report to, and the next burst tries again.
base::Task<void> mock_reload(shell::AppHandle app);

}  // namespace kv::app
