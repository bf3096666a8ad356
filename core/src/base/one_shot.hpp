#pragma once
// A one-shot value that one task waits for and any thread may set: the first set() wins, later
// ones do nothing. The wait can be abandoned: a cancelled wait (for instance the losing side of
// an awaitable "||") completes at once without a value. The waiter resumes on its own executor.

#include <memory>
#include <optional>

#include "base/task.hpp"

namespace kv::base {

class OneShot {
public:
    OneShot();
    ~OneShot();
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // True when this call set the value.
    bool set(int value);
    // The value once it is set; nothing when the wait was cancelled first. One waiter at a time.
    Task<std::optional<int>> wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kv::base
