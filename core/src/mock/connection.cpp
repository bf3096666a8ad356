// One client connection of the mock server: it reads each request's head whole within the head
// timeout, answers at once what needs no wait, hands the rest to the handler with a reader for
// the body, reads that body within its transfer deadline and writes the answer, keeping the
// connection alive until the client, a deadline or the listener ends it. Deadlines are kept as
// times that the listener's sweep checks (mock/server.cpp), so no request arms a timer. Also the
// framing of an answer into the bytes of a response.

#include "mock/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.hpp"
#include "http/status_text.hpp"
#include "mock/handler.hpp"

namespace kv::mock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long the rest of a refused body is read and dropped before the connection closes, so
// that the client gets to read the 413 instead of a reset.
constexpr auto drain_time = std::chrono::seconds(2);
constexpr std::size_t drain_bytes = 64 * 1024 * 1024;

// A bare status answer of the connection itself (a broken or oversized head): no traffic entry.
std::string head_error(std::uint16_t status) {
    return frame_response(HttpAnswer{status, {}, {}}, false, true);
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// A read ended by the peer or a broken socket: nothing is answered.
constexpr std::uint16_t closed_quietly = 1;
// Unparsed bytes held while a chunk-size line or the trailer of a chunked body is read; more
// gets 431 (the same bound as the head).
constexpr std::size_t pending_limit = request_head_limit;
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t kept_answer_room = 64 * 1024;
constexpr std::size_t kept_head_room = 4 * 1024;

// Hands bytes to the parser. Beast's field store throws for a field it cannot hold (a value
// past 64 KiB in a trailer, say); that is the client's fault, not ours.
std::size_t put_bytes(Parser& parser, asio::const_buffer bytes, beast::error_code& error) {
    try {
        return parser.put(bytes, error);
    } catch (const std::length_error&) {
        error = bhttp::error::header_limit;
    } catch (const std::exception&) {
        error = bhttp::error::bad_value;
    }
    return 0;
}

// The answer to a parser failure: 431 for a part too large to hold, 400 for broken framing.
std::uint16_t refusal_for(const beast::error_code& error) {
    return error == bhttp::error::header_limit ? 431 : 400;
}

// The value of each Connection and Proxy-Connection line of a head, in the order of those lines,
// when it is no list of tokens: the parser refuses such a head, while the mock forwards the
// request and leaves the listed names it cannot read alone. Those values are overwritten with
// spaces in the head (so that the parser takes it and sees no connection options there) and
// given back here as received; a value left as it is gives nothing.
std::vector<std::optional<std::string>> blank_unlisted_connection_values(char* head, std::size_t size) {
    std::vector<std::optional<std::string>> out;
    std::string_view text(head, size);
    std::size_t at = text.find("\r\n");
    while (at != std::string_view::npos && at + 2 < size) {
        const std::size_t start = at + 2;
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        const std::string_view line = text.substr(start, end - start);
        at = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (!base::ascii_iequals(name, "connection") && !base::ascii_iequals(name, "proxy-connection")) continue;
        std::size_t first = colon + 1;
        std::size_t last = line.size();
        while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t')) --last;
        const std::string_view value = line.substr(first, last - first);
        if (bhttp::validate_list(bhttp::opt_token_list{value})) {
            out.emplace_back();
            continue;
        }
        out.emplace_back(std::string(value));
        std::fill_n(head + start + first, last - first, ' ');
    }
    return out;
}

class TcpConnection final : public Connection, public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(tcp::socket socket, std::shared_ptr<MockServerState> state, const MockServerLimits& limits,
                  std::weak_ptr<ConnectionOwner> owner, std::shared_ptr<const IdleWanted> idle_wanted)
        : socket_(std::move(socket)),
          state_(std::move(state)),
          limits_(limits),
          owner_(std::move(owner)),
          idle_wanted_(std::move(idle_wanted)),
          active_at_(Clock::now().time_since_epoch().count()) {}

    asio::any_io_executor executor() override { return socket_.get_executor(); }

    void stop() override {
        stopping_ = true;
        if (idle_) shut_down();
    }

    bool evict() override {
        if (stopping_.exchange(true)) return false;
        if (idle_) shut_down();
        return true;
    }

    Clock::rep idle_since() const override {
        return idle_.load() && !stopping_.load(std::memory_order_relaxed) ? active_at_.load(std::memory_order_relaxed) : 0;
    }

    void expire_if_due(Clock::time_point now) override {
        const auto due = deadline_.load(std::memory_order_relaxed);
        if (due != 0 && now.time_since_epoch().count() >= due) shut_down(expire_how_.load(std::memory_order_relaxed));
    }

    // The head is read and a request that needs no wait answered in this frame, with no
    // coroutine of their own; serve_one takes the others.
    base::Task<void> run() override {
        auto self = shared_from_this();
        while (!stopping_) {
            std::optional<Parser> parser;
            idle_ = true;
            // Read after the store, as the listener stores the flag before it looks for idle
            // connections: one of the two sees the other.
            if (idle_wanted_->wanted.load()) {
                if (auto owner = owner_.lock()) owner->connection_idle();
            }
            arm(limits_.head_timeout);
            std::uint16_t refused = 0;
            std::size_t scanned = 0;
            std::size_t head_size = 0;
            while ((head_size = head_end(scanned)) == 0) {
                if (buffer_.size() >= request_head_limit) {
                    refused = 431;
                    break;
                }
                auto [error, size] = co_await socket_.async_read_some(buffer_.prepare(read_size), use_tuple);
                // A head cut off in the middle gets no answer, as a client that went away.
                if (error) {
                    refused = closed_quietly;
                    break;
                }
                buffer_.commit(size);
            }
            if (refused == 0) refused = parse_head(parser, head_size);
            disarm();
            idle_ = false;
            if (refused == closed_quietly) break;
            if (refused != 0) {
                co_await write(head_error(refused));
                break;
            }
            bool expect_continue = false;
            take_head(*parser, head_, expect_continue);
            if (parser->is_done()) {
                const bool head_request = head_.method == "HEAD";
                const bool close = !parser->keep_alive() || stopping_;
                const AnswerSender frame = [this, head_request, close](std::uint16_t status, const HeaderPairs& headers,
                                                                       std::string_view body) {
                    out_.clear();
                    append_response(out_, status, headers, body, head_request, close);
                };
                if (answer_mock_request_at_once(state_, head_, rules_, frame)) {
                    mark_active();
                    const auto sent = send_now();
                    bool written = sent.has_value();
                    if (written && *sent < out_.size()) written = co_await write(out_.substr(*sent));
                    release_answer_room();
                    release_head_room();
                    if (!written || close) break;
                    continue;
                }
            }
            const bool keep = co_await serve_one(*parser, std::move(head_), expect_continue);
            if (!keep) break;
        }
        // The listener counts this connection out first: a client that sees it close and opens
        // another then finds the room it left.
        if (auto owner = owner_.lock()) owner->connection_ended(*this);
        {
            std::lock_guard lock(close_mutex_);
            closed_ = true;
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
        }
    }

private:
    tcp::socket socket_;
    std::shared_ptr<MockServerState> state_;
    const MockServerLimits limits_;
    std::weak_ptr<ConnectionOwner> owner_;
    std::shared_ptr<const IdleWanted> idle_wanted_;
    std::atomic<bool> idle_ = false;
    std::atomic<bool> stopping_ = false;
    // When the last answer was handed to the socket, or the connection was accepted; taken
    // before the answer goes out, so that a client that has read it and opens another
    // connection finds that one newer.
    std::atomic<Clock::rep> active_at_;
    // When the current read or write gives up, on the steady clock; 0 while none is timed.
    std::atomic<Clock::rep> deadline_ = 0;
    std::atomic<int> expire_how_ = SHUT_RDWR;
    // The socket is closed by the connection's own task only; other threads shut it down, which
    // ends its pending reads and writes, and only while it is still open.
    std::mutex close_mutex_;
    bool closed_ = false;

    // `how`: the directions shut at the deadline; a body read that stalls shuts reading only,
    // so that its 413 still goes out.
    void arm(Clock::duration within, int how = SHUT_RDWR) { arm_at(Clock::now() + within, how); }
    void arm_at(Clock::time_point due, int how = SHUT_RDWR) {
        expire_how_.store(how, std::memory_order_relaxed);
        deadline_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // For the next read or write of a transfer (a body, an answer) that began at `start` and has
    // moved `moved` bytes: no pause past the transfer timeout, and the whole within its deadline
    // as the bytes moved extend it.
    void arm_transfer(Clock::time_point start, std::uint64_t moved, int how) {
        const std::uint64_t rate = std::max<std::size_t>(limits_.min_transfer_rate, 1);
        const auto due = start + limits_.transfer_deadline + std::chrono::microseconds(moved * 1'000'000 / rate);
        arm_at(std::min(Clock::now() + limits_.transfer_timeout, due), how);
    }
    void disarm() { deadline_.store(0, std::memory_order_relaxed); }
    void mark_active() { active_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    void shut_down(int how = SHUT_RDWR) {
        std::lock_guard lock(close_mutex_);
        if (!closed_) ::shutdown(socket_.native_handle(), how);
    }
    // Bytes read and not yet taken by a parser (the start of a pipelined request included).
    beast::flat_buffer buffer_;

    // The bytes of the current answer; kept, with its room, for the next one.
    std::string out_;

    // The session's rules as this connection's last request took them.
    RulesSnapshot rules_;

    // The values given back by blank_unlisted_connection_values for the current head.
    std::vector<std::optional<std::string>> connection_values_;

    // The head of the current request; kept, with its room, for the next one (with the records
    // answer_mock_request_at_once keeps; its comment has their figure).
    MockRequestHead head_;

    static Parser& new_parser(std::optional<Parser>& parser) {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(request_head_limit));
        parser->body_limit(boost::none);
        return *parser;
    }

    // Reads up to `most` more bytes into the buffer; false when the peer closed or the socket broke.
    base::Task<bool> read_more(std::size_t most = read_size) {
        auto [error, size] = co_await socket_.async_read_some(buffer_.prepare(std::min(most, read_size)), use_tuple);
        if (error) co_return false;
        buffer_.commit(size);
        co_return true;
    }

    // The size of the head at the start of the buffer, once it holds the whole of it; 0 before.
    // `scanned`: the bytes already looked at by earlier calls for this head.
    std::size_t head_end(std::size_t& scanned) const {
        const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const std::size_t from = scanned > 3 ? scanned - 3 : 0;
        if (const std::size_t end = held.find("\r\n\r\n", from); end != std::string_view::npos) return end + 4;
        scanned = held.size();
        return 0;
    }

    // Parses the whole head at the start of the buffer at once, so that the parser sees it
    // whole. 0 when the head was parsed, otherwise the status to refuse it with.
    std::uint16_t parse_head(std::optional<Parser>& parser, std::size_t head_size) {
        if (head_size > request_head_limit) return 431;
        char* const bytes = static_cast<char*>(buffer_.data().data());
        beast::error_code error;
        std::size_t used = put_bytes(new_parser(parser), asio::buffer(bytes, head_size), error);
        connection_values_.clear();
        if (error == bhttp::error::bad_value) {
            connection_values_ = blank_unlisted_connection_values(bytes, head_size);
            if (std::ranges::any_of(connection_values_, [](const auto& v) { return v.has_value(); })) {
                error = {};
                used = put_bytes(new_parser(parser), asio::buffer(bytes, head_size), error);
            }
        }
        if (error || !parser->is_header_done()) return refusal_for(error);
        buffer_.consume(used);
        return 0;
    }

    // Reads the rest of the message after its head, within the body limit: 0 when it is whole,
    // 413 for a body too large, cut off or past its deadline, 400 or 431 for broken or oversized
    // chunk framing.
    base::Task<std::uint16_t> read_body(Parser& parser) {
        parser.body_limit(request_body_limit);
        parser.eager(true);
        const auto start = Clock::now();
        std::uint64_t received = 0;
        while (!parser.is_done()) {
            if (buffer_.size() > 0) {
                beast::error_code error;
                const std::size_t used = put_bytes(parser, buffer_.data(), error);
                if (error && error != bhttp::error::need_more) {
                    co_return error == bhttp::error::body_limit ? 413 : refusal_for(error);
                }
                buffer_.consume(used);
                if (parser.is_done()) break;
                if (buffer_.size() >= pending_limit) co_return 431;
            }
            // Never more unparsed bytes than the limit, so that the check above is exact.
            arm_transfer(start, received, SHUT_RD);
            const std::size_t held = buffer_.size();
            const bool more = co_await read_more(pending_limit - held);
            disarm();
            if (!more) co_return 413;
            received += buffer_.size() - held;
        }
        co_return 0;
    }

    // Writes all of the bytes; a client that takes none of them for the transfer timeout is
    // given up.
    base::Task<bool> write(std::string bytes) {
        asio::const_buffer rest = asio::buffer(bytes);
        bool ok = true;
        const auto start = Clock::now();
        while (rest.size() > 0) {
            arm_transfer(start, bytes.size() - rest.size(), SHUT_RDWR);
            auto [error, size] = co_await socket_.async_write_some(rest, use_tuple);
            if (error) {
                ok = false;
                break;
            }
            rest += size;
        }
        disarm();
        co_return ok;
    }

    // The head of the parsed request as the handler gets it, into `head` over what it held;
    // whether it asks for 100-continue.
    void take_head(Parser& parser, MockRequestHead& head, bool& expect_continue) {
        auto& request = parser.get();
        head.method.assign(request.method_string());
        head.target.assign(request.target());
        std::size_t n = 0;
        const auto put = [&head, &n](std::string_view name, std::string_view value) {
            if (n == head.headers.size()) head.headers.emplace_back();
            head.headers[n].first.assign(name);
            head.headers[n].second.assign(value);
            ++n;
        };
        std::size_t connection_line = 0;
        for (const auto& field : request) {
            if (field.name() == bhttp::field::connection || field.name() == bhttp::field::proxy_connection) {
                const std::size_t k = connection_line++;
                if (k < connection_values_.size() && connection_values_[k]) {
                    put(field.name_string(), *connection_values_[k]);
                    continue;
                }
            }
            put(field.name_string(), field.value());
            if (base::ascii_iequals(field.name_string(), "expect") && base::ascii_iequals(field.value(), "100-continue")) expect_continue = true;
        }
        head.headers.resize(n);
    }

    // Sends what the socket takes now of the answer framed in out_: most answers fit its send
    // room and go out with no wait for it to be ready. How many bytes went; nothing when the
    // socket broke.
    std::optional<std::size_t> send_now() {
        std::size_t sent = 0;
        if (socket_.non_blocking()) {
            beast::error_code error;
            sent = socket_.send(asio::buffer(out_), 0, error);
            if (error && error != asio::error::would_block && error != asio::error::try_again) return std::nullopt;
        }
        return sent;
    }

    // The room of a large answer is not kept for the small ones that usually follow.
    void release_answer_room() {
        if (out_.capacity() > kept_answer_room) std::string().swap(out_);
    }

    // Nor that of a large head.
    void release_head_room() {
        std::size_t room = head_.target.capacity();
        for (const auto& [name, value] : head_.headers) room += name.capacity() + value.capacity();
        if (room > kept_head_room) head_ = MockRequestHead();
    }

    // One request after its head, through the handler; whether the connection may serve another.
    base::Task<bool> serve_one(Parser& parser, MockRequestHead head, bool expect_continue) {
        // The parser reads every Connection line, not only the first.
        const bool keep_alive = parser.keep_alive();
        const bool head_request = head.method == "HEAD";

        bool body_read = false;
        auto read = [&]() -> base::Task<BodyRead> {
            if (const auto length = parser.content_length(); length && *length > request_body_limit) {
                co_return std::unexpected(std::uint16_t{413});
            }
            if (!parser.is_done()) {
                if (expect_continue) {
                    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (!co_await write(std::move(interim))) {
                        co_return std::unexpected(std::uint16_t{413});
                    }
                }
                if (const std::uint16_t refused = co_await read_body(parser); refused != 0) {
                    co_return std::unexpected(refused);
                }
            }
            body_read = true;
            co_return std::move(parser.get().body());
        };
        // A head that ends its message leaves nothing to read: the handler gets no reader.
        BodyReader reader;
        if (!parser.is_done()) reader = BodyReader(std::move(read));
        auto handled = handle_mock_request(state_, std::move(head), std::move(reader));
        const HttpAnswer answer = co_await std::move(handled);

        const bool close = !keep_alive || (!body_read && !parser.is_done()) || stopping_;
        out_.clear();
        append_response(out_, answer, head_request, close);
        mark_active();
        const auto sent = send_now();
        if (!sent) co_return false;
        bool written = true;
        if (*sent < out_.size()) written = co_await write(out_.substr(*sent));
        release_answer_room();
        if (!written) co_return false;
        // A body left unread (refused, or never looked at after a Host refusal) would turn the
        // close into a reset that can destroy the answer before the client reads it.
        if (!body_read && !parser.is_done()) co_await drain();
        co_return !close;
    }

    // Reads and drops what the client still sends, for a bounded time and size, after our side
    // of the connection was shut down.
    base::Task<void> drain() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(drain_time);
        std::array<char, 16 * 1024> scratch{};
        std::size_t total = 0;
        while (total < drain_bytes) {
            auto [error, size] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
            if (error) break;
            total += size;
        }
        disarm();
    }
};

}  // namespace

std::shared_ptr<Connection> make_connection(tcp::socket socket, std::shared_ptr<MockServerState> state,
                                            const MockServerLimits& limits, std::weak_ptr<ConnectionOwner> owner,
                                            std::shared_ptr<const IdleWanted> idle_wanted) {
    return std::make_shared<TcpConnection>(std::move(socket), std::move(state), limits, std::move(owner),
                                           std::move(idle_wanted));
}

// The text is formatted once a second: bench_mock_hot_paths, "date header" (two cores), gives
// 6-9 ns per response for the kept text against 100-295 ns for gmtime_r and strftime every time,
// when framing a whole small 200 answer takes 100-280 ns.
const std::string& imf_fixdate_now() {
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        char text[40];
        const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        cached.assign(text, n);
        cached_second = now;
    }
    return cached;
}

void append_response(std::string& out, const HttpAnswer& answer, bool head_request, bool close) {
    append_response(out, answer.status, answer.headers, answer.body, head_request, close);
}

void append_response(std::string& out, std::uint16_t status, const HeaderPairs& headers, std::string_view body,
                     bool head_request, bool close) {
    using namespace std::string_view_literals;
    const bool no_body = status == 204 || status == 304;
    std::size_t room = 128 + (no_body || head_request ? 0 : body.size());
    for (const auto& [name, value] : headers) room += name.size() + value.size() + 4;
    out.reserve(out.size() + room);
    out += "HTTP/1.1 "sv;
    char number[24];
    out.append(number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, status).ptr - number));
    out += ' ';
    out += http::reason_phrase(status);
    out += "\r\n"sv;
    bool has_date = false;
    for (const auto& [name, value] : headers) {
        if (base::ascii_iequals(name, "content-length") || base::ascii_iequals(name, "transfer-encoding")) continue;
        if (base::ascii_iequals(name, "date")) has_date = true;
        const std::size_t at = out.size();
        out += name;
        for (auto c = out.begin() + static_cast<std::ptrdiff_t>(at); c != out.end(); ++c) *c = base::ascii_lower(*c);
        out += ": "sv;
        out += value;
        out += "\r\n"sv;
    }
    if (!has_date) {
        out += "date: "sv;
        out += imf_fixdate_now();
        out += "\r\n"sv;
    }
    if (!no_body) {
        out += "content-length: "sv;
        out.append(number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, body.size()).ptr - number));
        out += "\r\n"sv;
    }
    if (close) out += "connection: close\r\n"sv;
    out += "\r\n"sv;
    if (!no_body && !head_request) out += body;
}

std::string frame_response(const HttpAnswer& answer, bool head_request, bool close) {
    std::string out;
    append_response(out, answer, head_request, close);
    return out;
}

}  // namespace kv::mock
