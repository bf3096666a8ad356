#include "http/download.hpp"

#include <chrono>

#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "http/status_text.hpp"

namespace kv::http {

namespace {

using base::fail;

constexpr std::chrono::seconds download_time_limit{20};

base::AppError download_error(std::string message) { return base::app_error_from_string("download_failed", std::move(message)); }
base::AppError download_error(std::string_view message, std::string detail) {
    return base::app_error_with_detail("download_failed", message, std::move(detail));
}
// "download_failed" "cannot build HTTP client" with the text of what stopped the client.
base::AppError no_client(const base::AppError& why) {
    return download_error("cannot build HTTP client", base::app_error_text(why));
}
// "download_failed" "{address} answered {status line}": an answer that is no success.
base::AppError not_ok(const std::string& address, int status) {
    return download_error(address + " answered " + status_line_text(status));
}

base::Result<SharedClient> build_download_client() {
    auto builder = build_http_client(ClientOptions{});
    if (!builder) return fail(std::move(builder.error()));
    builder->time_limit = download_time_limit;
    return HttpClient::finish(std::move(*builder), nullptr, true);
}

// Sends the GET through `client` and reads the answer as text.
base::Task<base::Result<std::string>> download_text(HttpClient& client, base::Url url, const std::string& address) {
    if (auto usable = client.check_url(url); !usable) co_return fail(no_client(usable.error()));
    OutgoingRequest request;
    request.method = "GET";
    request.url = std::move(url);
    auto exchange = client.send(std::move(request));
    SendResult result = co_await std::move(exchange);
    if (!result) {
        const TransportError& e = result.error();
        if (e.head_complete) {
            if (e.status < 200 || e.status > 299) co_return fail(not_ok(address, e.status));
            co_return fail(download_error("cannot read response body", e.text()));
        }
        co_return fail(download_error("cannot download " + address, e.text()));
    }
    if (result->status < 200 || result->status > 299) {
        co_return fail(not_ok(address, result->status));
    }
    co_return base::lossy_utf8(result->body);
}

}  // namespace

base::Task<base::Result<std::string>> fetch_url_text(base::Runtime& runtime, std::string address) {
    auto url = base::parse_url(address);
    if (!url) co_return fail(base::app_error_with_detail("invalid_url", "invalid URL", std::string(url.error().text)));
    if (url->scheme != "http" && url->scheme != "https") {
        co_return fail(base::app_error_new("invalid_url", "only http and https URLs are supported"));
    }
    // Built and set up (the system's root store read) on the file pool.
    auto build = []() -> base::Result<SharedClient> {
        auto built = build_download_client();
        if (!built) return built;
        if (auto prepared = (*built)->prepare(); !prepared) return fail(std::move(prepared.error()));
        return built;
    };
    base::Result<SharedClient> client = co_await runtime.run_blocking(base::Work::file, std::move(build));
    if (!client) co_return fail(no_client(client.error()));
    auto downloaded = download_text(**client, std::move(*url), address);
    base::Result<std::string> text = co_await std::move(downloaded);
    // The client's last reference joins its driver thread: it goes on the file pool, not on this
    // io thread.
    auto release = [gone = std::move(*client)]() mutable { gone.reset(); };
    co_await runtime.run_blocking(base::Work::file, std::move(release));
    co_return text;
}

}  // namespace kv::http
