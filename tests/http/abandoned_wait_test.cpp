// A wait abandoned from outside its task, where the task goes on and ends before the cancellation
// handler has returned: the handler must not touch itself (or what the task let go of) once it
// has handed the task back. The task runs on an executor that runs what it is given at once, on
// the calling thread, so the handler's hand-off resumes the task inside the handler; that is the
// worst an io thread that picks the task up at once can do.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async_mutex.hpp"
#include "base/one_shot.hpp"
#include "base/url.hpp"
#include "http/client.hpp"
#include "http/cookie_jar.hpp"
#include "support/http_servers.hpp"

namespace {

namespace asio = boost::asio;

// Runs every function at once on the calling thread, also when asked not to block.
class InlineExecutor {
public:
    explicit InlineExecutor(asio::execution_context& context) : context_(&context) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.always;
    }
    InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

    template <class F>
    void execute(F&& f) const {
        std::forward<F>(f)();
    }

    friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.context_ == b.context_; }
    friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept { return !(a == b); }

private:
    asio::execution_context* context_;
};

TEST(AbandonedWait, TheHandlerIsDoneWithItselfBeforeTheTaskGoesOn) {
    static kv::http::CurlGlobal curl;
    kv::test::RawServer stall("", kv::test::RawServer::After::stall);
    asio::io_context context;  // never run: it only names the executor's context
    const InlineExecutor inline_executor(context);

    struct Case {
        std::string name;
        // Starts the wait on the executor with the slot bound to its completion, which sets `ended`.
        std::function<void(asio::cancellation_slot, bool& ended)> start;
    };
    kv::base::OneShot shot;
    kv::base::AsyncMutex mutex;
    kv::base::AsyncMutex::Guard held = mutex.try_lock();
    ASSERT_TRUE(held.owns_lock());
    const auto exchange = [&](bool keep_client) {
        return [&, keep_client](asio::cancellation_slot slot, bool& ended) {
            auto client = kv::http::build_client_with_jar({}, std::make_shared<kv::http::CookieJar>());
            ASSERT_TRUE(client);
            ASSERT_TRUE((*client)->prepare());
            kv::http::OutgoingRequest request;
            auto target = kv::base::parse_url(stall.url());
            ASSERT_TRUE(target);
            request.url = std::move(*target);
            // The exchange keeps its client; without another holder, the client and its driver go
            // with the task.
            auto task = (*client)->send(std::move(request));
            asio::co_spawn(inline_executor, std::move(task),
                           asio::bind_cancellation_slot(slot, [&ended, kept = keep_client ? *client : nullptr](
                                                                   std::exception_ptr, const auto&) { ended = true; }));
        };
    };
    const Case cases[] = {
        {"HTTP exchange, client kept elsewhere", exchange(true)},
        {"HTTP exchange, client going with the task", exchange(false)},
        {"one-shot value",
         [&](asio::cancellation_slot slot, bool& ended) {
             asio::co_spawn(inline_executor, shot.wait(),
                            asio::bind_cancellation_slot(slot, [&ended](std::exception_ptr, const auto&) { ended = true; }));
         }},
        {"async mutex",
         [&](asio::cancellation_slot slot, bool& ended) {
             asio::co_spawn(inline_executor, mutex.lock(),
                            asio::bind_cancellation_slot(slot, [&ended](std::exception_ptr, const auto&) { ended = true; }));
         }},
    };
    for (const Case& c : cases) {
        // On the heap, and gone with the task: what the task held is freed, not kept for reuse.
        auto signal = std::make_unique<asio::cancellation_signal>();
        bool ended = false;
        c.start(signal->slot(), ended);
        ASSERT_FALSE(ended) << c.name;
        signal->emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(ended) << c.name;
    }
}

}  // namespace
