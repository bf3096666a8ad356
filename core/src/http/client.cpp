#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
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
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/app_error.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"

namespace kv::http {

namespace asio = boost::asio;
using base::fail;
using boost::system::error_code;

namespace {

constexpr std::chrono::nanoseconds default_time_limit = std::chrono::seconds(30);
// The most redirects followed in a row; the next one fails the request.
constexpr int max_redirects = 10;
// Response bodies are held in memory; one larger than this fails as an interrupted body.
constexpr std::size_t max_body_bytes = std::size_t{512} << 20;

base::AppError config_error(std::string_view message) { return base::app_error_new("http_config_error", message); }
base::AppError config_error(std::string_view message, std::string detail) {
    return base::app_error_with_detail("http_config_error", message, std::move(detail));
}

std::string openssl_error_text() {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? std::string(text) : std::string("malformed PEM data");
}

// ---- files and PEM ----------------------------------------------------------------------------

struct PemSection {
    std::string name;
    std::string der;
};

// Every PEM section of the text, in order; text between sections is skipped. The error is
// OpenSSL's text for a malformed section.
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("PEM text too large");
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (bio == nullptr) return std::unexpected(openssl_error_text());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio, &name, &header, &data, &length) == 0) {
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            BIO_free(bio);
            return std::unexpected(openssl_error_text());
        }
        sections.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(bio);
    return sections;
}

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

X509Ptr decode_certificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    return cert == nullptr ? X509Ptr() : X509Ptr(cert, X509_free);
}

KeyPtr decode_private_key(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    return key == nullptr ? KeyPtr() : KeyPtr(key, EVP_PKEY_free);
}

}  // namespace

// What the TLS set-up of every connection of a client uses: the trusted roots and the identity.
struct TlsMaterial {
    std::vector<X509Ptr> certificates;  // the identity's chain, leaf first as in the file
    KeyPtr key;
    std::shared_ptr<X509_STORE> roots;
};

namespace {

// The bundle of trusted roots that SSL_CERT_FILE names, if any.
std::optional<std::filesystem::path> named_roots_file() {
    if (const char* named = std::getenv("SSL_CERT_FILE"); named != nullptr && *named != '\0') return named;
    return std::nullopt;
}

// The certificates of that bundle. An unreadable or empty bundle gives none.
std::vector<X509Ptr> system_roots(const std::filesystem::path& file) {
    std::vector<X509Ptr> roots;
    auto text = base::read_file_bytes(file);
    if (!text) return roots;
    auto sections = read_pem_sections(*text);
    if (!sections) return roots;
    for (const PemSection& s : *sections) {
        if (s.name != "CERTIFICATE") continue;
        if (auto cert = decode_certificate(s.der)) roots.push_back(std::move(cert));
    }
    return roots;
}

// ---- proxies ----------------------------------------------------------------------------------

// A proxy address as libcurl reads it; an address without a scheme is read again as http.
base::Result<std::string> parse_proxy(std::string_view text) {
    const auto attempt = [](const std::string& candidate) -> std::expected<std::string, std::string> {
        CURLU* u = curl_url();
        if (u == nullptr) return std::unexpected("out of memory");
        CURLUcode rc = curl_url_set(u, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
        std::string result;
        if (rc == CURLUE_OK) {
            char* scheme = nullptr;
            char* host = nullptr;
            char* full = nullptr;
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
            rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
            if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) result = full;
            static constexpr std::array<std::string_view, 6> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
            const std::string s = scheme ? base::ascii_lower(scheme) : std::string();
            const bool known = std::find(schemes.begin(), schemes.end(), s) != schemes.end();
            curl_free(scheme);
            curl_free(host);
            curl_free(full);
            curl_url_cleanup(u);
            if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
            if (!known) return std::unexpected("unsupported proxy scheme");
            return result;
        }
        curl_url_cleanup(u);
        return std::unexpected(curl_url_strerror(rc));
    };
    const std::string given(text);
    auto first = attempt(given);
    if (first) return std::move(*first);
    if (given.find("://") == std::string::npos) {
        auto second = attempt("http://" + given);
        if (second) return std::move(*second);
        first = std::move(second);
    }
    return fail(config_error("invalid proxy url", std::move(first.error())));
}

// The system's proxy settings, read from the environment when the client is built.
struct SystemProxy {
    std::string http;
    std::string https;
    std::string all;
    std::string no_proxy;

    static SystemProxy read() {
        const auto get = [](const char* lower_name, const char* upper_name) {
            if (const char* v = std::getenv(lower_name); v != nullptr && *v != '\0') return std::string(v);
            if (const char* v = std::getenv(upper_name); v != nullptr && *v != '\0') return std::string(v);
            return std::string();
        };
        return SystemProxy{get("http_proxy", "HTTP_PROXY"), get("https_proxy", "HTTPS_PROXY"),
                           get("all_proxy", "ALL_PROXY"), get("no_proxy", "NO_PROXY")};
    }

    // Whether NO_PROXY names the host: "*", the host itself, or a domain the host lies below
    // (with or without a leading dot). IP hosts match exactly.
    bool bypassed(const base::Host& host) const {
        std::string name = host.text;
        if (host.kind == base::HostKind::ipv6 && name.size() >= 2) name = name.substr(1, name.size() - 2);
        std::string_view list = no_proxy;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view entry = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
            while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
            if (entry.empty()) continue;
            if (entry == "*") return true;
            if (entry.front() == '.') entry.remove_prefix(1);
            if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
            const std::string e = base::ascii_lower(entry);
            if (name == e) return true;
            const bool ip = host.kind == base::HostKind::ipv4 || host.kind == base::HostKind::ipv6;
            if (!ip && name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') return true;
        }
        return false;
    }

    // The proxy for a URL, or "" for a direct connection.
    std::string for_url(const base::Url& url) const {
        std::string proxy = url.scheme == "https" ? https : http;
        if (proxy.empty()) proxy = all;
        if (proxy.empty() || (url.host && bypassed(*url.host))) return {};
        return proxy;
    }
};

// ---- transfers --------------------------------------------------------------------------------

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A header value may hold any byte but CR, LF and NUL.
bool is_header_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return base::ascii_iequals(h.name, name); });
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return base::ascii_iequals(h.name, n); });
    });
}

TransportError building_error(std::string text) {
    TransportError e;
    e.kind = TransportKind::building;
    e.causes.push_back({std::move(text), std::nullopt});
    return e;
}

// One exchange on the driver's multi handle: the easy handle with what it points into, and
// what came back.
struct Transfer {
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

    ~Transfer() {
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
        auto* t = static_cast<Transfer*>(self);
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
        auto* t = static_cast<Transfer*>(self);
        auto n = t->source->read(out, size * count);
        if (!n) return CURL_READFUNC_ABORT;
        // The source fetches the bytes elsewhere and wakes the transfer (resume_reading).
        if (*n == BodySource::pending) return CURL_READFUNC_PAUSE;
        return *n;
    }

    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(self);
        if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
        return t->source->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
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
            // Each new buffer of a large body, before its bytes are written.
            base::prefer_huge_pages(body.data(), body.capacity());
            t->advised_capacity = body.capacity();
        }
        body.append(data, n);
        return n;
    }
};

// The operating system's error behind a libcurl failure.
std::optional<IoKind> io_kind_of(long os_errno) {
    switch (os_errno) {
        case 0: return std::nullopt;
        case ECONNREFUSED: return IoKind::connection_refused;
        case ECONNRESET:
        case EPIPE: return IoKind::connection_reset;
        case ETIMEDOUT: return IoKind::timed_out;
        default: return IoKind::other;
    }
}

// OpenSSL writes alert names with spaces; add the joined forms that say the peer rejected our
// certificate, so that they are told apart from a certificate we could not verify.
std::string with_alert_names(std::string text) {
    const std::string low = base::ascii_lower(text);
    static constexpr std::array<std::string_view, 5> rejected{"alert bad certificate", "alert unknown ca",
                                                              "alert certificate unknown", "alert unsupported certificate",
                                                              "alert certificate expired"};
    for (std::string_view alert : rejected) {
        if (low.find(alert) != std::string::npos) {
            text += " (badcertificate)";
            break;
        }
    }
    if (low.find("alert certificate required") != std::string::npos) text += " (certificaterequired)";
    return text;
}

TransportError classify(const Transfer& t, long os_errno) {
    TransportError e;
    e.head_complete = t.head_complete;
    e.status = t.head_complete ? t.status : 0;
    const CURLcode code = t.result;
    e.causes.push_back({curl_easy_strerror(code), std::nullopt});
    std::string detail(t.error_text.data());
    std::optional<IoKind> io = io_kind_of(os_errno);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            e.timeout = true;
            io = IoKind::timed_out;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_PROXY: e.connect = true; break;
        case CURLE_URL_MALFORMAT: e.kind = TransportKind::building; break;
        case CURLE_TOO_MANY_REDIRECTS: e.kind = TransportKind::redirect; break;
        case CURLE_GOT_NOTHING:
            detail += detail.empty() ? "connection closed before any response" : " (connection closed before any response)";
            io = IoKind::unexpected_eof;
            break;
        case CURLE_PARTIAL_FILE: io = IoKind::unexpected_eof; break;
        case CURLE_WRITE_ERROR:
            if (t.body_too_large) detail = "response body larger than 512 MiB";
            break;
        default: break;
    }
    if (t.head_complete && !e.timeout) e.kind = TransportKind::body;
    if (t.body_too_large) e.kind = TransportKind::body;
    if (!detail.empty() || io) e.causes.push_back({with_alert_names(std::move(detail)), io});
    return e;
}

}  // namespace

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

    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            to_add_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void abandon(std::shared_ptr<Transfer> t) {
        t->abandoned = true;
        {
            std::lock_guard lock(mutex_);
            to_remove_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    // The body source of a transfer paused for its next bytes has them now: the transfer goes on
    // (on the driver's thread, the only one that may unpause it).
    void resume_reading(std::shared_ptr<Transfer> t) {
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
    static void ended(Transfer& t) {
        if (t.source) t.source->set_wake({});
    }

    void run() {
        std::vector<std::shared_ptr<Transfer>> adds;
        std::vector<std::shared_ptr<Transfer>> removes;
        std::vector<std::shared_ptr<Transfer>> unpauses;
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
                std::shared_ptr<Transfer> t = std::move(it->second);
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
    std::vector<std::shared_ptr<Transfer>> to_add_;
    std::vector<std::shared_ptr<Transfer>> to_remove_;
    std::vector<std::shared_ptr<Transfer>> to_unpause_;
    // Touched by the driver thread only (and by the destructor after it has ended).
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

namespace {

// The cancellation handler of a waiting task: an abandoned wait has the driver remove the
// transfer and resumes the task at once. The task may go on at once on another thread, where it
// clears its cancellation slot (destroying this handler) and may let go of the client and its
// driver; so the handler takes what it needs from itself first, hands the transfer to the driver,
// lets go of its own references, and resumes the task as its very last step.
struct AbandonTransfer {
    std::weak_ptr<CurlDriver> driver;
    std::shared_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        std::shared_ptr<Transfer> abandoned = transfer;
        std::shared_ptr<CurlDriver> running = driver.lock();
        std::optional<Transfer::Resumption> waiting = abandoned->take_waiter();
        if (running) running->abandon(std::move(abandoned));
        abandoned.reset();
        running.reset();
        if (waiting) std::move(*waiting)(asio::error::operation_aborted);
    }
};

base::Task<void> run_transfer(const std::shared_ptr<CurlDriver>& driver, std::shared_ptr<Transfer> transfer) {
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

CURLcode set_up_tls(CURL*, void* ssl_ctx, void* self) {
    auto* tls = static_cast<const TlsMaterial*>(self);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(ctx, tls->roots.get());
    if (!tls->certificates.empty() && tls->key) {
        if (SSL_CTX_use_certificate(ctx, tls->certificates.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
        for (std::size_t i = 1; i < tls->certificates.size(); ++i) {
            if (SSL_CTX_add1_chain_cert(ctx, tls->certificates[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
        }
        if (SSL_CTX_use_PrivateKey(ctx, tls->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

}  // namespace

struct HttpClient::Private {
    // Started by the client's first use (prepare()). Shared, so that a body source's wake-up
    // that comes after the client has gone finds no driver instead of a destroyed one.
    std::shared_ptr<CurlDriver> driver;
    // The roots of the client's own bundle, decoded when it was built; they join the system's in
    // `tls.roots` at the first use.
    std::vector<X509Ptr> extra_roots;
    // The system's bundle: the file that SSL_CERT_FILE named when the client was built, else
    // OpenSSL's default file; read at the first use.
    std::optional<std::filesystem::path> named_roots_file;
    TlsMaterial tls;
    // An explicit proxy, or the system's settings.
    std::optional<std::string> proxy;
    SystemProxy system_proxy;

    // One hop: the easy handle for the request, without the share handle (set by the driver's
    // thread) and without Cookie handling (done by the redirect loop).
    std::expected<std::shared_ptr<Transfer>, TransportError> prepare(const OutgoingRequest& r,
                                                                     std::chrono::nanoseconds remaining) const {
        if (!is_token(r.method)) return std::unexpected(building_error("invalid method"));
        for (const Header& h : r.headers) {
            if (!is_token(h.name) || !is_header_value(h.value)) return std::unexpected(building_error("invalid header"));
        }
        auto t = std::make_shared<Transfer>();
        t->easy = curl_easy_init();
        if (t->easy == nullptr) return std::unexpected(building_error("cannot create a transfer"));
        CURL* e = t->easy;
        t->url_text = r.url.href_without_fragment();
        curl_easy_setopt(e, CURLOPT_URL, t->url_text.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SHARE, driver->share());
        const auto ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
        const std::string proxy_text = proxy ? *proxy : system_proxy.for_url(r.url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &set_up_tls);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text.data());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        if (r.path_as_given) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);

        const auto add = [&t](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
        for (const Header& h : r.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        add("Expect:");
        if (r.bare_headers && !has_header(r.headers, "accept")) add("Accept:");
        const bool with_body = (r.body.has_value() || r.body_source != nullptr) && r.method != "HEAD";
        // libcurl gives a POST the form Content-Type of its own, also one without a body; only
        // the request's own Content-Type goes out.
        if ((with_body || r.method == "POST") && !has_header(r.headers, "content-type")) add("Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

        if (with_body && r.body) t->body = *r.body;
        if (with_body && !r.body) {
            // Every hop sends the body from its first byte.
            if (!r.body_source->seek(0)) return std::unexpected(building_error("cannot send the request body again"));
            t->source = r.body_source;
            t->source->set_wake([driver = std::weak_ptr<CurlDriver>(driver), transfer = std::weak_ptr<Transfer>(t)] {
                auto d = driver.lock();
                auto waiting = transfer.lock();
                if (d && waiting) d->resume_reading(std::move(waiting));
            });
        }
        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "GET" && !with_body) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "POST" || with_body) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            if (t->source) {
                // Read while sending; without a known length the body goes out chunked.
                const auto size = t->source->size();
                curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
                curl_easy_setopt(e, CURLOPT_READDATA, t.get());
                curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
                curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
            } else {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
            }
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        return t;
    }
};

// ---- the client -------------------------------------------------------------------------------

CurlGlobal::CurlGlobal() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlGlobal::~CurlGlobal() {
    if (ready_) curl_global_cleanup();
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

base::Status HttpClient::prepare() const {
    std::call_once(prepare_once_, [this] {
        Private& p = *private_;
        prepare_outcome_ = [&]() -> base::Status {
            if (auto curl = curl_global_ready(); !curl) return curl;
            std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
            if (!store) return fail(client_build_error());
            const std::vector<X509Ptr> system =
                system_roots(p.named_roots_file.value_or(std::filesystem::path(X509_get_default_cert_file())));
            system_roots_ = !system.empty();
            for (const X509Ptr& cert : system) X509_STORE_add_cert(store.get(), cert.get());
            for (const X509Ptr& cert : p.extra_roots) {
                ERR_clear_error();
                if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
                    // The same certificate twice is no fault.
                    const unsigned long code = ERR_peek_last_error();
                    ERR_clear_error();
                    if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return fail(client_build_error());
                }
            }
            p.tls.roots = std::move(store);
            p.driver = std::make_shared<CurlDriver>();
            if (!p.driver->start()) return fail(client_build_error());
            return {};
        }();
        prepared_.store(true, std::memory_order_release);
    });
    return prepare_outcome_;
}

bool HttpClient::has_system_roots() const {
    static_cast<void>(prepare());
    return system_roots_;
}

base::Status HttpClient::check_url(const base::Url& url) const {
    // Every scheme needs libcurl: its absence is reported here, with the library named.
    if (auto usable = prepare(); !usable) return usable;
    if (url.scheme == "https" && !system_roots_) return fail(client_build_error());
    return {};
}

base::Task<SendResult> HttpClient::send(OutgoingRequest request) const {
    // The client stays alive until the exchange ends, whoever else lets go of it.
    const std::shared_ptr<const HttpClient> self = shared_from_this();
    // The first use's set-up comes before the request's time limit starts.
    if (auto usable = prepare(); !usable) co_return std::unexpected(building_error(usable.error().message));
    const auto deadline = std::chrono::steady_clock::now() + time_limit_;
    const bool own_cookie = has_header(request.headers, "cookie");
    int followed = 0;
    for (;;) {
        if (request.url.scheme == "https" && !system_roots_) {
            co_return std::unexpected(
                building_error("no trusted root certificates: the system certificate store is missing or empty"));
        }
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::nanoseconds::zero()) {
            TransportError e;
            e.timeout = true;
            e.causes.push_back({"the time limit of the request passed", IoKind::timed_out});
            co_return std::unexpected(std::move(e));
        }
        OutgoingRequest hop = request;
        if (cookie_jar_ && !has_header(hop.headers, "cookie")) {
            if (auto cookie = cookie_jar_->header_for_url(hop.url)) hop.headers.push_back({"Cookie", std::move(*cookie)});
        }
        auto prepared = private_->prepare(hop, remaining);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        std::shared_ptr<Transfer> transfer = std::move(*prepared);
        auto wait = run_transfer(private_->driver, transfer);
        co_await std::move(wait);

        if (cookie_jar_) {
            std::vector<std::string> set_cookie;
            for (const Header& h : transfer->headers) {
                if (base::ascii_iequals(h.name, "set-cookie")) set_cookie.push_back(h.value);
            }
            cookie_jar_->store_response(set_cookie, hop.url);
        }
        if (transfer->result != CURLE_OK || transfer->body_too_large) {
            long os_errno = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &os_errno);
            co_return std::unexpected(classify(*transfer, os_errno));
        }

        const int status = transfer->status;
        if (follow_redirects_ && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            const auto location = std::find_if(transfer->headers.begin(), transfer->headers.end(),
                                               [](const Header& h) { return base::ascii_iequals(h.name, "location"); });
            if (location != transfer->headers.end()) {
                auto next = base::parse_url(location->value, request.url);
                if (next && (next->scheme == "http" || next->scheme == "https")) {
                    if (followed == max_redirects) {
                        TransportError e;
                        e.kind = TransportKind::redirect;
                        e.causes.push_back({"too many redirects (more than 10)", std::nullopt});
                        co_return std::unexpected(std::move(e));
                    }
                    ++followed;
                    if ((status == 301 || status == 302 || status == 303) && request.method != "HEAD") {
                        request.method = "GET";
                        request.body.reset();
                        request.body_source.reset();
                        drop_headers(request.headers, {"content-type", "content-length", "content-encoding"});
                    }
                    if (!base::same_origin(request.url.origin(), next->origin())) {
                        drop_headers(request.headers, {"authorization", "proxy-authorization"});
                        if (own_cookie) drop_headers(request.headers, {"cookie"});
                    }
                    request.url = std::move(*next);
                    continue;
                }
            }
        }
        HttpResponse response;
        response.status = status;
        response.headers = std::move(transfer->headers);
        response.raw_head = std::move(transfer->raw_head);
        response.body = std::move(transfer->response_body);
        response.url = std::move(request.url);
        co_return response;
    }
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::finish(ClientBuilder builder, SharedCookieJar jar,
                                                             bool follow_redirects) {
    std::shared_ptr<HttpClient> client(new HttpClient());
    client->time_limit_ = builder.time_limit;
    client->cookie_jar_ = std::move(jar);
    client->follow_redirects_ = follow_redirects;
    auto p = std::make_shared<Private>();
    p->named_roots_file = named_roots_file();
    for (const std::string& der : builder.extra_roots) {
        X509Ptr cert = decode_certificate(der);
        if (!cert) return fail(client_build_error());
        p->extra_roots.push_back(std::move(cert));
    }
    if (builder.identity) {
        p->tls.certificates = builder.identity->certificates;
        p->tls.key = builder.identity->key;
    }
    p->proxy = std::move(builder.proxy);
    if (!p->proxy) p->system_proxy = SystemProxy::read();
    client->private_ = std::move(p);
    return client;
}

// ---- builders ---------------------------------------------------------------------------------

base::Result<ClientBuilder> build_http_client(const ClientOptions& options) {
    ClientBuilder builder;
    builder.time_limit = options.timeout.value_or(default_time_limit);
    if (options.proxy) {
        // The proxy address is read by libcurl.
        if (auto curl = curl_global_ready(); !curl) return fail(std::move(curl.error()));
        auto proxy = parse_proxy(*options.proxy);
        if (!proxy) return fail(std::move(proxy.error()));
        builder.proxy = std::move(*proxy);
    }
    if (options.client_pem && options.certificate_and_key) {
        return fail(config_error("configure either a combined client PEM or separate certificate and key"));
    }
    if (options.root_ca) {
        auto text = base::read_file_bytes(*options.root_ca);
        if (!text) return fail(base::io_error_for_path(*options.root_ca, text.error()));
        auto sections = read_pem_sections(*text);
        if (!sections) return fail(config_error("invalid root certificate bundle", std::move(sections.error())));
        for (PemSection& s : *sections) {
            if (s.name == "CERTIFICATE") builder.extra_roots.push_back(std::move(s.der));
        }
        if (builder.extra_roots.empty()) return fail(config_error("root certificate bundle contains no certificates"));
    }
    std::string identity;
    if (options.client_pem) {
        auto text = base::read_file_bytes(*options.client_pem);
        if (!text) return fail(base::io_error_for_path(*options.client_pem, text.error()));
        identity = std::move(*text);
    } else if (options.certificate_and_key) {
        auto cert = base::read_file_bytes(options.certificate_and_key->certificate);
        if (!cert) return fail(base::io_error_for_path(options.certificate_and_key->certificate, cert.error()));
        auto key = base::read_file_bytes(options.certificate_and_key->key);
        if (!key) return fail(base::io_error_for_path(options.certificate_and_key->key, key.error()));
        identity = std::move(*cert) + "\n" + *key;
    } else {
        return builder;
    }
    const auto invalid = [](std::string detail) {
        return fail(config_error("invalid client certificate or private key", std::move(detail)));
    };
    auto sections = read_pem_sections(identity);
    if (!sections) return invalid(std::move(sections.error()));
    auto material = std::make_shared<TlsMaterial>();
    for (const PemSection& s : *sections) {
        if (s.name == "CERTIFICATE") {
            X509Ptr cert = decode_certificate(s.der);
            if (!cert) return invalid(openssl_error_text());
            material->certificates.push_back(std::move(cert));
        } else if (!material->key && (s.name == "PRIVATE KEY" || s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY")) {
            material->key = decode_private_key(s.der);
            if (!material->key) return invalid(openssl_error_text());
        }
    }
    if (material->certificates.empty()) return invalid("no certificate in the client identity");
    if (!material->key) return invalid("no private key in the client identity");
    builder.identity = std::move(material);
    return builder;
}

base::Result<SharedClient> build_client_with_jar(const ClientOptions& options, SharedCookieJar jar) {
    auto builder = build_http_client(options);
    if (!builder) return fail(std::move(builder.error()));
    return HttpClient::finish(std::move(*builder), std::move(jar), true);
}

base::Result<SharedClient> build_client_with_shared_jar(const ClientOptions& options, const HttpClient& default_client) {
    return build_client_with_jar(options, default_client.cookie_jar());
}

base::Result<SharedClient> new_default_client() {
    return build_client_with_jar(ClientOptions{}, std::make_shared<CookieJar>());
}

base::Result<SharedClient> build_proxy_client(const ClientOptions& options) {
    auto builder = build_http_client(options);
    if (!builder) return fail(std::move(builder.error()));
    return HttpClient::finish(std::move(*builder), nullptr, false);
}

ClientOptions client_options_from_profile(const settings::TlsProfile& profile) {
    ClientOptions options;
    options.certificate_and_key = CertificateAndKey{profile.certificate_path, profile.private_key_path};
    if (profile.root_ca_path) options.root_ca = std::filesystem::path(*profile.root_ca_path);
    return options;
}

}  // namespace kv::http
