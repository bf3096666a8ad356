#pragma once
// The stop handle of one send's script jobs. The send pipeline calls stop() at its deadline, on
// cancel, or when it abandons the send, from any thread; the running script ends at once and
// uncatchably (its host process is interrupted, and killed when it is still silent half a second
// later), and no further phase starts.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/owned_fd.hpp"

namespace kv::script {

enum class StopReason { deadline, cancel };

class ScriptStop {
public:
    ScriptStop();
    ScriptStop(const ScriptStop&) = delete;
    ScriptStop& operator=(const ScriptStop&) = delete;

    // The first reason given is kept; later calls change nothing.
    void stop(StopReason reason) noexcept;
    std::optional<StopReason> reason() const noexcept;
    bool stopped() const noexcept { return reason().has_value(); }

    // A descriptor that becomes readable once stop() was called (and stays so), for poll().
    int wait_fd() const noexcept { return fd_.get(); }

private:
    base::OwnedFd fd_;
    std::atomic<int> reason_{-1};
};

// "{label}: script timed out" or "{label}: script cancelled".
std::string stop_message(std::string_view label, StopReason reason);

}  // namespace kv::script
