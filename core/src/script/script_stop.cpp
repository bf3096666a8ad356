/*
 * Keeps the first stop reason in an atomic and signals it through an eventfd, so waiters can ask
 * or poll.
 */
#include "script/script_stop.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv::script {

ScriptStop::ScriptStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ScriptStop::stop(StopReason reason) noexcept {
    int expected = -1;
    // Only the caller that replaces -1 goes on; the reason is stored before the write, so a thread
    // woken by the descriptor finds it set.
    if (!reason_.compare_exchange_strong(expected, static_cast<int>(reason))) return;
    if (fd_.is_open()) {
        std::uint64_t one = 1;
        // The counter is never read back, so the descriptor stays readable.
        [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
    }
}

std::optional<StopReason> ScriptStop::reason() const noexcept {
    int r = reason_.load();
    // Deadline is 0 and cancel 1, so only the initial -1 is negative.
    if (r < 0) return std::nullopt;
    return static_cast<StopReason>(r);
}

std::string stop_message(std::string_view label, StopReason reason) {
    return fmt::format("{}: script {}", label, reason == StopReason::deadline ? "timed out" : "cancelled");
}

}  // namespace kv::script
