#pragma once
// Built HTTP clients kept by TLS profile, and the registry of sends in flight with the one-shot
// cancel signal of each send.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/locked.hpp"
#include "base/task.hpp"
#include "http/client.hpp"

namespace kv::http {

// Keyed by "{domain}|{certificatePath}|{privateKeyPath}|{rootCaPath}" of the matching profile.
using ClientCache = std::unordered_map<std::string, SharedClient>;

struct CancelState;

// The receiving end of a one-shot cancel signal: its wait completes once, when the sending end
// fires or when the sending end is discarded without firing.
class CancelReceiver {
public:
    explicit CancelReceiver(std::shared_ptr<CancelState> state);
    ~CancelReceiver();
    CancelReceiver(CancelReceiver&&) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&&) = delete;

    // Completes when the signal is fired or its sender discarded; an abandoned wait completes at
    // once as well.
    base::Task<void> wait();

private:
    std::shared_ptr<CancelState> state_;
};

// The sending end. Discarding it without firing completes the receiver too.
class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<CancelState> state);
    ~CancelSender();
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) = delete;

    // True when the receiving end was still there to receive the signal.
    bool fire();

private:
    std::shared_ptr<CancelState> state_;
};

// Both ends of a new signal.
std::pair<CancelSender, CancelReceiver> make_cancel_signal();

// Send id to the sending end of that send's signal, with the token of the registration.
struct CancelRegistry {
    struct Entry {
        std::uint64_t token;
        std::unique_ptr<CancelSender> sender;
    };
    std::unordered_map<std::string, Entry> sends;
    std::uint64_t next_token = 1;

    bool empty() const { return sends.empty(); }
};

struct SendRegistration {
    CancelReceiver receiver;
    // Only the registration holding this token removes the entry again.
    std::uint64_t token;
};

// Registers a send; an earlier send still registered under the id has its sender discarded, so
// it ends as cancelled.
SendRegistration register_send(base::Locked<CancelRegistry>& registry, const std::string& send_id);
// Removes the entry of `send_id` when it is still the one of `token`; a newer send under the same
// id keeps its entry.
void unregister_send(base::Locked<CancelRegistry>& registry, const std::string& send_id, std::uint64_t token);
// Removes the entry and fires its signal: true when a send was waiting for it.
bool cancel_send(base::Locked<CancelRegistry>& registry, const std::string& send_id);
// "cancelled" "request cancelled": the error of a send that was cancelled.
base::AppError request_cancelled();

}  // namespace kv::http
