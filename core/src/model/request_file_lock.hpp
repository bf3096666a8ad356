#pragma once
// The lock that serialises writes of request files with the mock recorder. The application state
// holds the program's one lock and passes it to the request file changes (request_files.hpp). A
// plain mutex: it is not re-entrant, and a holder that fails leaves it usable.

#include <mutex>

namespace kv::model {

using RequestFileLock = std::mutex;

}  // namespace kv::model
