#pragma once
// Waiting in a test for what another thread or process brings about: the condition is asked
// again every few milliseconds until it holds, up to a deadline far beyond what a loaded machine
// or a sanitizer build takes, so that the deadline only turns a hang into a failure. Never a
// fixed sleep: a sleep is either too short on a loaded machine or longer than needed elsewhere.

#include <chrono>
#include <thread>

namespace kv::test {

inline constexpr std::chrono::milliseconds generous_wait{std::chrono::seconds(60)};

// True once `condition()` holds; false when it still does not at the deadline.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = generous_wait) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) return static_cast<bool>(condition());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kv::test
