#include "http/curl_driver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include "base/http_grammar.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "http/tls_material.hpp"
#include "http/transfer_failure.hpp"

namespace kv::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Response bodies are held in memory; one larger than this fails as an interrupted body.
constexpr std::size_t max_body_bytes = std::size_t{512} << 20;

}  // namespace

// One exchange on the driver's multi handle: the easy handle with what it points into, and
// what came back.
struct CurlTransfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    std::shared_ptr<BodySource> source;
    std::string url_text;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    // The response head being read; reset at every status line (1xx responses).
    int status = 0;
    bool head_complete = false;
    std::vector<Header> headers;
    std::string raw_head;
    std::string response_body;
    bool body_too_large = false;
    std::size_t advised_capacity = 0;  // of response_body when its pages were last advised

    CURLcode result = CURLE_OK;
    std::atomic<bool> abandoned{false};

    // The waiting task; whoever takes it (completion or abandonment) resumes it, once.
    std::mutex mutex;
    bool resumed = false;
    asio::any_io_executor executor;
    // Held in an optional: Boost 1.81's move assignment of any_completion_handler wraps the
    // source instead of taking it over, so the handler is only ever move-constructed.
    std::optional<asio::any_completion_handler<void(error_code)>> handler;

    ~CurlTransfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    // The waiting task taken out of the transfer, to be resumed on its own executor.
    struct Resumption {
        asio::any_completion_handler<void(error_code)> handler;
        asio::any_io_executor executor;
        void operator()(error_code outcome) && {
            asio::post(executor, [h = std::move(handler), outcome]() mutable { std::move(h)(outcome); });
        }
    };

    // The waiting task, once: nothing when it was taken before (or is not waiting yet).
    std::optional<Resumption> take_waiter() {
        std::lock_guard lock(mutex);
        if (resumed || !handler) return std::nullopt;
        resumed = true;
        std::optional<Resumption> out(std::in_place, Resumption{std::move(*handler), executor});
        handler.reset();
        return out;
    }

    void resume(error_code outcome) {
        if (auto waiting = take_waiter()) std::move(*waiting)(outcome);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<CurlTransfer*>(self);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            t->headers.clear();
            t->raw_head.clear();
            t->head_complete = false;
            t->status = 0;
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                int code = 0;
                std::size_t i = space + 1;
                for (; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
                t->status = code;
            }
            t->raw_head.append(line);
            return n;
        }
        t->raw_head.append(line);
        if (line == "\r\n" || line == "\n") {
            // The blank line after a final status ends the head; a 1xx head is followed by another.
            if (t->status >= 200 || t->status == 101) t->head_complete = true;
            return n;
        }
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
        const std::size_t colon = content.find(':');
        if (colon == std::string_view::npos) return n;
        std::string_view value = content.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->headers.push_back({std::string(content.substr(0, colon)), std::string(value)});
        return n;
    }

    static std::size_t on_read(char* out, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<CurlTransfer*>(self);
        auto n = t->source->read(out, size * count);
        if (!n) return CURL_READFUNC_ABORT;
        // The source fetches the bytes elsewhere and wakes the transfer (resume_reading).
        if (*n == BodySource::pending) return CURL_READFUNC_PAUSE;
        return *n;
    }

    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto* t = static_cast<CurlTransfer*>(self);
        if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        return t->source->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<CurlTransfer*>(self);
        const std::size_t n = size * count;
        if (t->response_body.size() + n > max_body_bytes) {
            t->body_too_large = true;
            return 0;
        }
        std::string& body = t->response_body;
        if (body.empty()) {
            // A body of announced length is held in one piece from the start, not regrown.
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
                body.reserve(std::min(static_cast<std::size_t>(length), max_body_bytes));
            }
        }
        if (body.size() + n > body.capacity()) body.reserve(std::max(body.size() + n, 2 * body.capacity()));
        if (body.capacity() != t->advised_capacity) {
            // Each new buffer of a large body, before its bytes are written. A 30 MB body through
            // the bridge (bench_request_send large): 1,000 page faults in the program with this,
            // 7,650 without; the program's CPU 280 against 500 ms (medians, taskset -c 2,3).
            base::prefer_huge_pages(body.data(), body.capacity());
            t->advised_capacity = body.capacity();
        }
        body.append(data, n);
        return n;
    }
};

// ---- the driver: one thread per client running its multi handle --------------------------------

class CurlDriver {
public:
    CurlDriver() : multi_(curl_multi_init()), share_(curl_share_init()) {}

    bool start() {
        if (multi_ == nullptr || share_ == nullptr) return false;
        const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlDriver::lock) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlDriver::unlock) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ok) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    ~CurlDriver() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            curl_multi_wakeup(multi_);
            thread_.join();
        }
        // Transfers still known (the program is ending) are dropped; their tasks hear "aborted".
        for (auto& [easy, t] : running_) {
            curl_multi_remove_handle(multi_, easy);
            ended(*t);
            t->resume(asio::error::operation_aborted);
        }
        running_.clear();
        for (auto& t : to_add_) {
            ended(*t);
            t->resume(asio::error::operation_aborted);
        }
        to_add_.clear();
        // Abandoned transfers not yet taken off (all off the multi handle now) go before the share
        // handle that their easy handles use.
        to_remove_.clear();
        to_unpause_.clear();
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (share_ != nullptr) curl_share_cleanup(share_);
    }

    CURLSH* share() const { return share_; }

    void submit(std::shared_ptr<CurlTransfer> t) {
        {
            std::lock_guard lock(mutex_);
            to_add_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void abandon(std::shared_ptr<CurlTransfer> t) {
        t->abandoned = true;
        {
            std::lock_guard lock(mutex_);
            to_remove_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    // The body source of a transfer paused for its next bytes has them now: the transfer goes on
    // (on the driver's thread, the only one that may unpause it).
    void resume_reading(std::shared_ptr<CurlTransfer> t) {
        {
            std::lock_guard lock(mutex_);
            to_unpause_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<CurlDriver*>(self)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlDriver*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
    }

    // A transfer that is over reads nothing more, and its source reads nothing ahead for it.
    static void ended(CurlTransfer& t) {
        if (t.source) t.source->set_wake({});
    }

    void run() {
        std::vector<std::shared_ptr<CurlTransfer>> adds;
        std::vector<std::shared_ptr<CurlTransfer>> removes;
        std::vector<std::shared_ptr<CurlTransfer>> unpauses;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                adds.swap(to_add_);
                removes.swap(to_remove_);
                unpauses.swap(to_unpause_);
            }
            for (auto& t : removes) {
                if (running_.erase(t->easy) > 0) curl_multi_remove_handle(multi_, t->easy);
                ended(*t);
            }
            removes.clear();
            for (auto& t : adds) {
                if (t->abandoned) {
                    ended(*t);
                    continue;
                }
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    t->result = CURLE_FAILED_INIT;
                    ended(*t);
                    t->resume({});
                    continue;
                }
                running_.emplace(t->easy, std::move(t));
            }
            adds.clear();
            for (auto& t : unpauses) {
                // Only a transfer still running; one that ended meanwhile is left alone.
                auto it = running_.find(t->easy);
                if (it != running_.end() && it->second == t) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            }
            unpauses.clear();
            int still_running = 0;
            curl_multi_perform(multi_, &still_running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = running_.find(msg->easy_handle);
                if (it == running_.end()) continue;
                std::shared_ptr<CurlTransfer> t = std::move(it->second);
                running_.erase(it);
                t->result = msg->data.result;
                curl_multi_remove_handle(multi_, t->easy);
                ended(*t);
                t->resume({});
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<CurlTransfer>> to_add_;
    std::vector<std::shared_ptr<CurlTransfer>> to_remove_;
    std::vector<std::shared_ptr<CurlTransfer>> to_unpause_;
    // Touched by the driver thread only (and by the destructor after it has ended).
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> running_;
};

namespace {

// The cancellation handler of a waiting task: an abandoned wait has the driver remove the
// transfer and resumes the task at once. The task may go on at once on another thread, where it
// clears its cancellation slot (destroying this handler) and may let go of the client and its
// driver; so the handler takes what it needs from itself first, hands the transfer to the driver,
// lets go of its own references, and resumes the task as its very last step.
struct AbandonTransfer {
    std::weak_ptr<CurlDriver> driver;
    std::shared_ptr<CurlTransfer> transfer;
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        std::shared_ptr<CurlTransfer> abandoned = transfer;
        std::shared_ptr<CurlDriver> running = driver.lock();
        std::optional<CurlTransfer::Resumption> waiting = abandoned->take_waiter();
        if (running) running->abandon(std::move(abandoned));
        abandoned.reset();
        running.reset();
        if (waiting) std::move(*waiting)(asio::error::operation_aborted);
    }
};

CURLcode set_up_tls(CURL*, void* ssl_ctx, void* self) {
    return static_cast<const ClientTls*>(self)->set_up_context(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

base::Task<void> run_transfer(const std::shared_ptr<CurlDriver>& driver, std::shared_ptr<CurlTransfer> transfer) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(
        [&driver, &transfer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            {
                std::lock_guard lock(transfer->mutex);
                transfer->executor = asio::get_associated_executor(handler);
                transfer->handler.emplace(std::move(handler));
            }
            if (slot.is_connected()) slot.template emplace<AbandonTransfer>(driver, transfer);
            driver->submit(transfer);
        },
        asio::use_awaitable);
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return base::ascii_iequals(h.name, name); });
}

std::shared_ptr<CurlDriver> start_curl_driver() {
    auto driver = std::make_shared<CurlDriver>();
    if (!driver->start()) return nullptr;
    return driver;
}

namespace {

// The method and the header lines as the request line and header block can carry them.
std::optional<TransportError> refuse_head(const OutgoingRequest& r) {
    if (!base::is_token(r.method)) return building_error("invalid method");
    for (const Header& h : r.headers) {
        if (!base::is_field_name(h.name) || !base::fits_header_line(h.value)) return building_error("invalid header");
    }
    return std::nullopt;
}

// What every transfer sets the same way: the URL, the deadline of this hop, the proxy, the TLS
// set-up (the client's own roots only) and the transfer's callbacks.
void set_transfer_options(CurlTransfer& t, CurlDriver& driver, const OutgoingRequest& r,
                          std::chrono::nanoseconds remaining, const std::string& proxy, const ClientTls& tls) {
    CURL* e = t.easy;
    t.url_text = r.url.href_without_fragment();
    curl_easy_setopt(e, CURLOPT_URL, t.url_text.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SHARE, driver.share());
    const auto ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &set_up_tls);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    if (r.path_as_given) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
}

// The request's header lines, and blank ones for the headers libcurl would add of its own.
void set_header_lines(CurlTransfer& t, const OutgoingRequest& r, bool with_body) {
    const auto add = [&t](const std::string& line) { t.header_list = curl_slist_append(t.header_list, line.c_str()); };
    for (const Header& h : r.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    add("Expect:");
    if (r.bare_headers && !has_header(r.headers, "accept")) add("Accept:");
    // libcurl gives a POST the form Content-Type of its own, also one without a body; only
    // the request's own Content-Type goes out.
    if ((with_body || r.method == "POST") && !has_header(r.headers, "content-type")) add("Content-Type:");
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

// The body the transfer sends: its bytes copied, or the source rewound and set to wake the
// transfer when it has more.
std::optional<TransportError> attach_body(const std::shared_ptr<CurlTransfer>& t, const std::shared_ptr<CurlDriver>& driver,
                                          const OutgoingRequest& r) {
    if (r.body) {
        t->body = *r.body;
        return std::nullopt;
    }
    // Every hop sends the body from its first byte.
    if (!r.body_source->seek(0)) return building_error("cannot send the request body again");
    t->source = r.body_source;
    t->source->set_wake([driver = std::weak_ptr<CurlDriver>(driver), transfer = std::weak_ptr<CurlTransfer>(t)] {
        auto d = driver.lock();
        auto waiting = transfer.lock();
        if (d && waiting) d->resume_reading(std::move(waiting));
    });
    return std::nullopt;
}

// The method, and for a request with a body how libcurl reads it.
void set_method(CurlTransfer& t, const OutgoingRequest& r, bool with_body) {
    CURL* e = t.easy;
    if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && !with_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || with_body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (t.source) {
            // Read while sending; without a known length the body goes out chunked.
            const auto size = t.source->size();
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlTransfer::on_seek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
        } else {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        }
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
}

}  // namespace

std::expected<std::shared_ptr<CurlTransfer>, TransportError> prepare_transfer(const std::shared_ptr<CurlDriver>& driver,
                                                                            const OutgoingRequest& r,
                                                                            std::chrono::nanoseconds remaining,
                                                                            const std::string& proxy, const ClientTls& tls) {
    if (auto refused = refuse_head(r)) return std::unexpected(std::move(*refused));
    auto t = std::make_shared<CurlTransfer>();
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return std::unexpected(building_error("cannot create a transfer"));
    set_transfer_options(*t, *driver, r, remaining, proxy, tls);
    const bool with_body = (r.body.has_value() || r.body_source != nullptr) && r.method != "HEAD";
    set_header_lines(*t, r, with_body);
    if (with_body) {
        if (auto refused = attach_body(t, driver, r)) return std::unexpected(std::move(*refused));
    }
    set_method(*t, r, with_body);
    return t;
}

TransferEnd take_transfer_end(CurlTransfer& t) {
    TransferEnd end;
    if (t.result != CURLE_OK || t.body_too_large) {
        long os_errno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
        end.failure = classify_transfer_failure(TransferFailure{static_cast<int>(t.result), std::string(t.error_text.data()),
                                                                os_errno, t.head_complete, t.status, t.body_too_large});
    }
    end.response.status = t.status;
    end.response.headers = std::move(t.headers);
    end.response.raw_head = std::move(t.raw_head);
    end.response.body = std::move(t.response_body);
    return end;
}

}  // namespace kv::http
