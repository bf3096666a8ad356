#pragma once
// The application's one cookie store: held in memory for the life of the program, behind a
// reader-writer lock, and shared by reference count between every HTTP client of a send and
// the cookie commands.

#include <memory>
#include <shared_mutex>

namespace kv::http {

class CookieJar {
public:
    CookieJar() = default;
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

private:
    // Guards the stored cookies; readers (a request looking up its cookies) share it, writers
    // (a response storing Set-Cookie, the cookie commands) take it alone.
    mutable std::shared_mutex mutex_;
};

using SharedCookieJar = std::shared_ptr<CookieJar>;

}  // namespace kv::http
