#include "http/client.hpp"

#include "base/app_error.hpp"

#include <array>
#include <mutex>

#include <curl/curl.h>

namespace kv::http {

namespace {

constexpr std::chrono::milliseconds default_time_limit{30'000};

base::AppError client_build_error() {
    return base::app_error_new("http_config_error", "cannot build HTTP client; check the network and TLS settings");
}

}  // namespace

CurlGlobal::CurlGlobal() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlGlobal::~CurlGlobal() {
    if (ready_) curl_global_cleanup();
}

// The state that every transfer of one client shares: libcurl's share handle for the DNS
// cache, TLS sessions and connections, with one lock per shared kind.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

HttpClient::HttpClient(ClientOptions options, SharedCookieJar cookie_jar, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), cookie_jar_(std::move(cookie_jar)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>> HttpClient::build(ClientOptions options, SharedCookieJar cookie_jar) {
    if (!options.time_limit) return base::fail(client_build_error());
    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (shared->share == nullptr) return base::fail(client_build_error());
    bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    if (!ok) return base::fail(client_build_error());
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(cookie_jar), std::move(shared)));
}

base::Result<DefaultClient> new_default_client(ClientOptions options) {
    auto jar = std::make_shared<CookieJar>();
    if (!options.time_limit) options.time_limit = default_time_limit;
    auto client = HttpClient::build(std::move(options), jar);
    if (!client) return base::fail(std::move(client.error()));
    return DefaultClient{std::move(*client), std::move(jar)};
}

}  // namespace kv::http
