#include "base/one_shot.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::base {

namespace asio = boost::asio;

using Handler = asio::any_completion_handler<void(std::optional<int>)>;

// A waiting handler with the executor it resumes on (taken from the concrete handler, since
// the type-erased one's executor cannot be posted to here).
struct OneShotWaiter {
    Handler handler;
    asio::any_io_executor executor;
};

struct OneShot::State {
    std::mutex mutex;
    std::optional<int> value;
    // Held in an optional and only ever move-constructed out (never move-assigned).
    std::optional<OneShotWaiter> waiter;
    // Bumped per wait, so a late cancellation of an earlier wait cannot end a later one.
    unsigned wait_number = 0;
};

namespace {

void complete(OneShotWaiter waiter, std::optional<int> value) {
    asio::any_io_executor executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), value]() mutable { std::move(handler)(value); });
}

// Takes the waiter out of the state; the caller holds the lock.
std::optional<OneShotWaiter> take_waiter(OneShot::State& s) {
    if (!s.waiter) return std::nullopt;
    std::optional<OneShotWaiter> out(std::in_place, std::move(*s.waiter));
    s.waiter.reset();
    return out;
}

}  // namespace

OneShot::OneShot() : state_(std::make_shared<State>()) {}
OneShot::~OneShot() = default;

bool OneShot::set(int value) {
    std::optional<OneShotWaiter> waiter;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return false;
        state_->value = value;
        waiter = take_waiter(*state_);
    }
    if (waiter) complete(std::move(*waiter), value);
    return true;
}

Task<std::optional<int>> OneShot::wait() {
    std::shared_ptr<State> state = state_;
    // Named, and capturing by reference only: GCC 12 destroys temporaries inside a co_await
    // expression twice.
    auto initiate = [&state](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::optional<int> ready;
            {
                std::lock_guard lock(state->mutex);
                ready = state->value;
                if (!ready) {
                    const unsigned number = ++state->wait_number;
                    state->waiter.emplace(OneShotWaiter{Handler(std::move(handler)), executor});
                    // Assigned after the handler is stored (making the type-erased handler
                    // resets the slot) and before the lock is released: once it is, set() may
                    // resume the waiter, whose next operation installs a handler of its own.
                    if (slot.is_connected()) {
                        slot.assign([state, number](asio::cancellation_type) {
                            std::optional<OneShotWaiter> waiter;
                            {
                                std::lock_guard inner(state->mutex);
                                if (state->wait_number == number) waiter = take_waiter(*state);
                            }
                            if (waiter) complete(std::move(*waiter), std::nullopt);
                        });
                    }
                }
            }
            if (ready) complete(OneShotWaiter{Handler(std::move(handler)), executor}, ready);
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<int>)>(
        std::move(initiate), asio::use_awaitable);
    std::optional<int> value = co_await std::move(operation);
    co_return value;
}

}  // namespace kv::base
