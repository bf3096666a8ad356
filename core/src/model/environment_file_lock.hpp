#pragma once
// The lock of the environment files. The application state holds the program's one lock and the
// environment commands pass it to the environment file changes (environment_files.hpp), which hold
// it from listing the folder through checking, writing and removing, so that two saves cannot both
// find a name free. A plain mutex: it is not re-entrant, and a holder that fails leaves it usable.

#include <mutex>

namespace kv::model {

using EnvironmentFileLock = std::mutex;

}  // namespace kv::model
