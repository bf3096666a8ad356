// The mock server's listener on 127.0.0.1: it accepts clients within the connection cap (a new
// client past it takes the place of the connection idle longest), pauses accepting while the
// process is out of descriptors, and sweeps the open connections for waits past their deadlines;
// and the binding of the port. Each connection's requests are read and answered, and the answers
// framed, in mock/connection.cpp.

#include "mock/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "mock/connection.hpp"

namespace kv::mock {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using Clock = Connection::Clock;

std::size_t connection_cap(const MockServerLimits& limits) {
    if (limits.max_connections > 0) return limits.max_connections;
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(descriptors.rlim_cur / 2), 16, 4096);
}

// Accept failures that pass by themselves once descriptors or memory are given back; accepting
// again at once would only fail again, as fast as the loop can turn.
bool out_of_resources(const beast::error_code& error) {
    return error == asio::error::no_descriptors || error == std::errc::too_many_files_open_in_system ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

class Listener final : public MockListener, public ConnectionOwner, public std::enable_shared_from_this<Listener> {
public:
    Listener(base::Runtime& runtime, tcp::acceptor acceptor, std::uint16_t port, const MockServerLimits& limits)
        : runtime_(runtime),
          acceptor_(std::move(acceptor)),
          port_(port),
          limits_(limits),
          cap_(connection_cap(limits)),
          sweep_(runtime.executor()),
          backoff_(runtime.executor()),
          idle_wanted_(std::make_shared<IdleWanted>()) {}
    ~Listener() override { close(); }

    std::uint16_t port() const override { return port_; }

    void serve(std::shared_ptr<MockServerState> state) override {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
        accept_next();
        sweep_next();
    }

    void close() noexcept override {
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            beast::error_code ignored;
            acceptor_.close(ignored);
            sweep_.cancel();
            backoff_.cancel();
            for (auto& weak : connections_) {
                if (auto c = weak.lock()) open.push_back(std::move(c));
            }
            connections_.clear();
            state_.reset();
        }
        for (auto& c : open) c->stop();
    }

    void connection_ended(Connection& connection) noexcept override {
        std::lock_guard lock(mutex_);
        connection.owner_saw_end = true;
        --open_;
        if (connection.owner_evicted) --closing_;
        if (paused_) accept_next();
    }

    void connection_idle() noexcept override {
        std::lock_guard lock(mutex_);
        if (paused_) accept_next();
    }

private:
    base::Runtime& runtime_;
    std::mutex mutex_;
    tcp::acceptor acceptor_;
    std::uint16_t port_;
    const MockServerLimits limits_;
    const std::size_t cap_;
    // Looks for connections past their deadline now and then: one timer for all of them, so
    // that a request arms no timer of its own.
    asio::steady_timer sweep_;
    asio::steady_timer backoff_;
    bool closed_ = false;
    // An accept is pending, or waits for the end of a backoff.
    bool accepting_ = false;
    // Full: no accept is pending until a connection ends, or turns idle so that a new client can
    // take its place.
    bool paused_ = false;
    std::size_t open_ = 0;
    // Connections closed to make room that have not ended yet; they still hold their descriptors.
    std::size_t closing_ = 0;
    std::shared_ptr<IdleWanted> idle_wanted_;
    std::shared_ptr<MockServerState> state_;
    std::list<std::weak_ptr<Connection>> connections_;

    Clock::duration sweep_interval() const {
        const auto shortest = std::min({limits_.head_timeout, limits_.transfer_timeout, limits_.transfer_deadline}) / 4;
        return std::clamp<Clock::duration>(shortest, std::chrono::milliseconds(10), std::chrono::seconds(1));
    }

    // Connections beyond the cap, at most: those closing to make room (each ends within a turn
    // of the event loop, and holds its descriptor until then), and a new client accepted while
    // the idle connection it was to replace took a request.
    static constexpr std::size_t over_cap_room = 4;

    // Under mutex_: the connection that has waited longest for a request, or null when every one
    // has a request in progress. `any`: the first idle one found will do.
    std::shared_ptr<Connection> idle_connection(bool any) {
        std::shared_ptr<Connection> found;
        Clock::rep found_since = 0;
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto c = it->lock();
            if (!c) {
                it = connections_.erase(it);
                continue;
            }
            ++it;
            const Clock::rep since = c->owner_saw_end ? 0 : c->idle_since();
            if (since == 0 || (found && since >= found_since)) continue;
            found = std::move(c);
            found_since = since;
            if (any) break;
        }
        return found;
    }

    // Under mutex_: closes the connection idle longest to make room; false when none is idle.
    bool evict_idle_longest() {
        auto idle = idle_connection(false);
        if (!idle || !idle->evict()) return false;
        idle->owner_evicted = true;
        ++closing_;
        return true;
    }

    // Under mutex_.
    void sweep_next() {
        if (closed_) return;
        sweep_.expires_after(sweep_interval());
        sweep_.async_wait([weak = weak_from_this()](const beast::error_code& error) {
            if (auto self = weak.lock(); self && !error) self->sweep();
        });
    }

    void sweep() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const auto now = Clock::now();
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (auto c = it->lock()) {
                c->expire_if_due(now);
                ++it;
            } else {
                it = connections_.erase(it);
            }
        }
        sweep_next();
    }

    // Under mutex_: arms the next accept while there is room, or an idle connection whose place a
    // new client can take; otherwise pauses until a connection ends or turns idle.
    void accept_next() {
        if (closed_ || accepting_) return;
        bool room = open_ - closing_ < cap_;
        if (!room && open_ < cap_ + over_cap_room) {
            // Stored before looking, so that a connection turning idle meanwhile sees it.
            idle_wanted_->wanted.store(true);
            room = idle_connection(true) != nullptr;
        }
        if (room) idle_wanted_->wanted.store(false);
        paused_ = !room;
        if (!room) return;
        accepting_ = true;
        // A connection runs on the event loop itself, without a strand of its own: its task has
        // one read or write pending at a time, and other threads only shut its socket down
        // (under its close lock), so no request pays for a strand hop.
        acceptor_.async_accept(runtime_.executor(), [self = shared_from_this()](const beast::error_code& error, tcp::socket socket) {
            self->accepted(error, std::move(socket));
        });
    }

    void accepted(const beast::error_code& error, tcp::socket socket) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (error) {
            if (out_of_resources(error)) {
                // accepting_ stays set until the wait is over.
                backoff_.expires_after(limits_.accept_backoff);
                backoff_.async_wait([weak = weak_from_this()](const beast::error_code& waited) {
                    auto self = weak.lock();
                    if (!self || waited) return;
                    std::lock_guard again(self->mutex_);
                    self->accepting_ = false;
                    self->accept_next();
                });
                return;
            }
            accepting_ = false;
            accept_next();
            return;
        }
        accepting_ = false;
        // Full: the new client takes the place of the connection idle longest (should that one
        // have taken a request meanwhile, it closes after its answer all the same). Past the cap,
        // after a client came when no connection was idle, a second one makes up for it.
        for (int evicted = 0; evicted < 2 && open_ - closing_ >= cap_ && evict_idle_longest(); ++evicted) {
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Answers are first sent without waiting; a send the socket cannot take now returns at once.
        socket.non_blocking(true, ignored);
        auto connection = make_connection(std::move(socket), state_, limits_,
                                          std::weak_ptr<ConnectionOwner>(shared_from_this()), idle_wanted_);
        connections_.push_back(connection);
        ++open_;
        const auto ex = connection->executor();
        runtime_.spawn(ex, connection->run());
        accept_next();
    }
};

}  // namespace

base::Result<std::shared_ptr<MockListener>> bind_mock_listener(base::Runtime& runtime, std::uint16_t port,
                                                               const MockServerLimits& limits) {
    tcp::acceptor acceptor(runtime.executor());
    beast::error_code error;
    const auto bind_failed = [&] {
        beast::error_code ignored;
        acceptor.close(ignored);
        return base::fail(base::app_error_with_detail("mock_error", "cannot bind port " + std::to_string(port),
                                                      error.message()));
    };
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), error);
    if (error) return bind_failed();
    // Lets a new session bind the port of one that just ended while its old connections linger
    // in TIME_WAIT; a listener still open keeps the port (no SO_REUSEPORT).
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return bind_failed();
    acceptor.bind(endpoint, error);
    if (error) return bind_failed();
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return bind_failed();
    acceptor.non_blocking(true, error);
    if (error) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return base::fail(base::app_error_with_detail("mock_error", "cannot configure listener", error.message()));
    }
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return base::fail(base::app_error_with_detail("mock_error", "cannot read listener address", error.message()));
    }
    return std::shared_ptr<MockListener>(std::make_shared<Listener>(runtime, std::move(acceptor), local.port(), limits));
}

}  // namespace kv::mock
