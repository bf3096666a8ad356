/*
 * Lets a send in flight be cancelled by its id. make_cancel_signal() gives two ends of one shared
 * CancelState; the registry keeps the sender under the send id while the send waits on the
 * receiver. Cancelling fires the sender, and replacing or unregistering an entry destroys it,
 * which also ends the wait. Senders are taken out under the lock but fired or destroyed after it
 * is released.
 */
#include "http/client_cache.hpp"

#include <atomic>
#include <optional>

#include "base/app_error.hpp"
#include "base/one_shot.hpp"

namespace kv::http {

namespace {
constexpr int fired = 1;
constexpr int dropped = 2;
}  // namespace

struct CancelState {
    base::OneShot shot;
    // Lets fire() report whether a receiver was left to notice the signal.
    std::atomic<bool> receiver_alive{true};
};

CancelReceiver::CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
CancelReceiver::~CancelReceiver() {
    // A moved-from receiver has no state and must not mark the signal as abandoned.
    if (state_) state_->receiver_alive.store(false);
}

base::Task<void> CancelReceiver::wait() {
    // The coroutine holds its own reference, so the state outlives the receiver if need be.
    std::shared_ptr<CancelState> state = state_;
    std::optional<int> value = co_await state->shot.wait();
    (void)value;
}

CancelSender::CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
CancelSender::~CancelSender() {
    if (state_) state_->shot.set(dropped);
}

bool CancelSender::fire() {
    // Read before the signal is set: a woken receiver may be destroyed at once and would then
    // count as absent.
    const bool alive = state_->receiver_alive.load();
    return state_->shot.set(fired) && alive;
}

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
    auto state = std::make_shared<CancelState>();
    return {CancelSender(state), CancelReceiver(state)};
}

SendRegistration register_send(base::Locked<CancelRegistry>& registry, const std::string& send_id) {
    auto [sender, receiver] = make_cancel_signal();
    auto owned = std::make_unique<CancelSender>(std::move(sender));
    std::unique_ptr<CancelSender> replaced;
    std::uint64_t token = 0;
    {
        auto map = registry.lock();
        // Tells registrations under one id apart. If send 1 is replaced by send 2, unregistering
        // with token 1 finds token 2 and leaves the entry alone.
        token = map->next_token++;
        auto [it, inserted] = map->sends.try_emplace(send_id);
        if (!inserted) replaced = std::move(it->second.sender);
        it->second.token = token;
        it->second.sender = std::move(owned);
    }
    // Discarded outside the lock: this ends the earlier send under the same id.
    replaced.reset();
    return SendRegistration{std::move(receiver), token};
}

void unregister_send(base::Locked<CancelRegistry>& registry, const std::string& send_id, std::uint64_t token) {
    // Declared outside the block, so the sender is destroyed, and its signal completed, after the
    // lock is released.
    std::unique_ptr<CancelSender> removed;
    {
        auto map = registry.lock();
        auto it = map->sends.find(send_id);
        if (it == map->sends.end() || it->second.token != token) return;
        removed = std::move(it->second.sender);
        map->sends.erase(it);
    }
}

bool cancel_send(base::Locked<CancelRegistry>& registry, const std::string& send_id) {
    std::unique_ptr<CancelSender> sender;
    {
        auto map = registry.lock();
        auto it = map->sends.find(send_id);
        if (it == map->sends.end()) return false;
        sender = std::move(it->second.sender);
        // With the entry gone, a second cancel returns false and the send's own unregister_send
        // finds nothing to do.
        map->sends.erase(it);
    }
    return sender->fire();
}

base::AppError request_cancelled() { return base::app_error_new("cancelled", "request cancelled"); }

}  // namespace kv::http
