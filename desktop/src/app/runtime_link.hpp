#pragma once
// The asynchronous runtime as the shell's state store holds it for threads that are not tasks
// of the runtime (the watch threads), so that they can run a task on it and wait for it. The
// reference is weak: the program's end destroys the runtime whoever still links to it.

#include <memory>

#include "base/runtime.hpp"

namespace kv::app {

struct RuntimeLink {
    std::weak_ptr<base::Runtime> runtime;
};

}  // namespace kv::app
