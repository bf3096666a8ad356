#pragma once
// The application's one cookie store: held in memory for the life of the program, behind a
// reader-writer lock, and shared by reference count between every HTTP client of a send and
// the cookie commands.
//
// The store follows RFC 6265: cookie dates, Max-Age over Expires, host-only cookies, domain and
// path matching, IP hosts matched exactly, one cookie per (domain, path, name), removal by an
// expiry in the past. It keeps no public-suffix list; instead a Domain attribute without an
// inner dot ("Domain=com") is refused unless it is the request host itself, so a response cannot
// plant cookies for a whole top-level domain. Secure cookies go to https URLs and to loopback
// hosts (localhost and the names below it, 127.0.0.0/8, ::1).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

namespace kv::http {

// A cookie as the commands show it.
struct CookieDto {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool secure = false;
    bool http_only = false;
    bool session = true;

    bool operator==(const CookieDto&) const = default;
};

// The `cookie` argument of cookie_set.
struct CookieInput {
    std::string name;
    std::string value;
    std::string path;
    bool secure = false;
    bool http_only = false;

    bool operator==(const CookieInput&) const = default;
};

using CookieClock = std::chrono::system_clock;

// One stored cookie.
struct StoredCookie {
    std::string name;
    std::string value;
    // The request host for a host-only cookie, else the Domain attribute's domain.
    std::string domain;
    std::string path;
    // Seconds since 1970 (kept apart from the clock's range, which ends in 2262); absent for a
    // session cookie.
    std::optional<std::int64_t> expiry;
    // Order of first creation; a replacing cookie keeps the one it replaces.
    std::uint64_t creation = 0;
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
};

// The cookie store itself, without a lock.
class CookieStore {
public:
    // A Set-Cookie line longer than this is refused (RFC 6265 asks for at least 4096 bytes).
    static constexpr std::size_t max_line_bytes = 8192;
    // The store holds at most this many cookies; the oldest give way to new ones.
    static constexpr std::size_t max_cookies = 3000;

    // Parses one Set-Cookie value received for `url` and inserts, replaces or (for an expiry in
    // the past) removes the cookie. The error text says why a line was refused.
    std::expected<void, std::string> store(std::string_view line, const base::Url& url, CookieClock::time_point now);
    // The cookies that a request to `url` sends: unexpired, domain-matching, path-matching, Secure
    // ones only for https or a loopback host; longer paths first, then older ones first.
    std::vector<const StoredCookie*> matching(const base::Url& url, CookieClock::time_point now) const;
    // Removes the cookie stored under exactly (domain, path, name); false when there was none.
    bool remove(std::string_view domain, std::string_view path, std::string_view name);
    std::size_t size() const { return cookies_.size(); }

private:
    std::vector<StoredCookie> cookies_;
    std::uint64_t next_creation_ = 0;
};

class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The hooks of a client that keeps cookies; neither ever fails.
    // Stores the Set-Cookie values of one response, in the order received, for the request URL.
    void store_response(std::span<const std::string> set_cookie_values, const base::Url& request_url);
    // The Cookie header value for a request about to be sent, or nothing.
    std::optional<std::string> header_for_url(const base::Url& url) const;

    // The operations behind the cookie commands.
    base::Status set_cookie(const base::Url& url, const CookieInput& cookie);
    std::vector<CookieDto> list(const base::Url& url) const;
    void remove(std::string_view domain, std::string_view path, std::string_view name);
    void clear(const base::Url& url);

private:
    // Guards the store; readers (a request looking up its cookies, cookies_get) share it, writers
    // (a response storing Set-Cookie, the other cookie commands) take it alone. Held for one
    // store operation, never across a network wait.
    mutable std::shared_mutex mutex_;
    CookieStore store_;
};

using SharedCookieJar = std::shared_ptr<CookieJar>;

// Whether a host is a loopback host: "localhost" or a name ending in ".localhost", an IPv4
// address in 127.0.0.0/8, or ::1.
bool is_loopback_host(const base::Host& host);

// The URL argument of the cookie commands: "invalid_url" "enter an absolute HTTP or HTTPS URL to
// manage cookies" (the parser's text as detail) when it does not parse, "invalid_url" "cookies
// require an HTTP or HTTPS URL" for another scheme.
base::Result<base::Url> cookie_url(std::string_view text);
// cookie_set: the URL, then the name, value and path checks, then the store.
base::Status set_cookie_for_url(CookieJar& jar, std::string_view url, const CookieInput& cookie);
base::Result<std::vector<CookieDto>> list_cookies_for_url(const CookieJar& jar, std::string_view url);
base::Status delete_cookie(CookieJar& jar, std::string_view domain, std::string_view path, std::string_view name);
base::Status clear_cookies_for_url(CookieJar& jar, std::string_view url);

}  // namespace kv::http
