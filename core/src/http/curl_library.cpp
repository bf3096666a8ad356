#include "http/curl_library.hpp"

// The program does not link libcurl. This file defines the libcurl functions that the program
// calls, with libcurl's own declarations, so that the code using libcurl reads as it would against
// the linked library; each forwards to the same function of libcurl, which the first call loads.
// A start that sends nothing maps none of libcurl and its libraries: `kelvanore invoke
// settings_get` takes 83 ms at best and 234 ms in the median this way, 282 and 418 ms with libcurl
// mapped at start (LD_PRELOAD; 21 runs each, taskset -c 2,3).
// When libcurl cannot be loaded, every function fails the way libcurl reports a failure (a null
// handle, CURLE_FAILED_INIT and the like) and curl_global_ready() says why. libcurl's process-wide
// set-up (curl_global_ready, CurlGlobal) is made here too.
//
// These definitions serve the program's own calls only: the executable does not export them (it
// exports just the names the window module takes from it), so libcurl's calls of its own public
// functions stay inside libcurl. Each stub has libcurl's exact signature and forwards to the
// loaded function, found in libcurl's own handle, so the behaviour stays libcurl's.

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "base/app_error.hpp"
#include "base/shared_library.hpp"
#include "http/config_error.hpp"

namespace kv::http {

namespace {

// Every libcurl function the program calls: name, result type, parameters, arguments, the result
// when libcurl is missing. The variadic option setters are listed apart.
#define KV_CURL_FUNCTIONS(X)                                                                            \
    X(curl_global_init, CURLcode, (long flags), (flags), CURLE_FAILED_INIT)                             \
    X(curl_global_cleanup, void, (void), (), )                                                          \
    X(curl_free, void, (void* p), (p), )                                                                \
    X(curl_easy_init, CURL*, (void), (), nullptr)                                                       \
    X(curl_easy_cleanup, void, (CURL * curl), (curl), )                                                 \
    X(curl_easy_reset, void, (CURL * curl), (curl), )                                                   \
    X(curl_easy_perform, CURLcode, (CURL * curl), (curl), CURLE_FAILED_INIT)                            \
    X(curl_easy_strerror, const char*, (CURLcode code), (code), "libcurl is not available")             \
    X(curl_easy_pause, CURLcode, (CURL * curl, int bitmask), (curl, bitmask), CURLE_FAILED_INIT)         \
    X(curl_slist_append, curl_slist*, (curl_slist * list, const char* text), (list, text), nullptr)     \
    X(curl_slist_free_all, void, (curl_slist * list), (list), )                                         \
    X(curl_multi_init, CURLM*, (void), (), nullptr)                                                     \
    X(curl_multi_cleanup, CURLMcode, (CURLM * multi), (multi), CURLM_BAD_HANDLE)                        \
    X(curl_multi_add_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy), CURLM_BAD_HANDLE)  \
    X(curl_multi_remove_handle, CURLMcode, (CURLM * multi, CURL * easy), (multi, easy), CURLM_BAD_HANDLE) \
    X(curl_multi_perform, CURLMcode, (CURLM * multi, int* running), (multi, running), CURLM_BAD_HANDLE) \
    X(curl_multi_info_read, CURLMsg*, (CURLM * multi, int* queued), (multi, queued), nullptr)           \
    X(curl_multi_poll, CURLMcode, (CURLM * multi, curl_waitfd* fds, unsigned int count, int ms, int* ret), \
      (multi, fds, count, ms, ret), CURLM_BAD_HANDLE)                                                   \
    X(curl_multi_wakeup, CURLMcode, (CURLM * multi), (multi), CURLM_BAD_HANDLE)                         \
    X(curl_share_init, CURLSH*, (void), (), nullptr)                                                    \
    X(curl_share_cleanup, CURLSHcode, (CURLSH * share), (share), CURLSHE_INVALID)                       \
    X(curl_url, CURLU*, (void), (), nullptr)                                                            \
    X(curl_url_cleanup, void, (CURLU * url), (url), )                                                   \
    X(curl_url_set, CURLUcode, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),    \
      (url, part, text, flags), CURLUE_BAD_HANDLE)                                                      \
    X(curl_url_get, CURLUcode, (CURLU * url, CURLUPart part, char** text, unsigned int flags),     \
      (url, part, text, flags), CURLUE_BAD_HANDLE)                                                      \
    X(curl_url_strerror, const char*, (CURLUcode code), (code), "libcurl is not available")

using EasySetopt = CURLcode(CURL*, CURLoption, ...);
using EasyGetinfo = CURLcode(CURL*, CURLINFO, ...);
using ShareSetopt = CURLSHcode(CURLSH*, CURLSHoption, ...);

struct Curl {
#define KV_CURL_POINTER(name, result, params, args, missing) result(*name) params = nullptr;
    KV_CURL_FUNCTIONS(KV_CURL_POINTER)
#undef KV_CURL_POINTER
    EasySetopt* curl_easy_setopt = nullptr;
    EasyGetinfo* curl_easy_getinfo = nullptr;
    ShareSetopt* curl_share_setopt = nullptr;
    // Empty when every function was found.
    std::string error;
};

Curl load_curl() {
    Curl c;
    auto library = base::SharedLibrary::open("libcurl.so.4");
    if (!library) {
        c.error = std::move(library.error());
        return c;
    }
    std::expected<void, std::string> bound;
    const auto bind = [&](auto*& out, const char* name) {
        if (bound) bound = library->bind(out, name);
    };
#define KV_CURL_BIND(name, result, params, args, missing) bind(c.name, #name);
    KV_CURL_FUNCTIONS(KV_CURL_BIND)
#undef KV_CURL_BIND
    bind(c.curl_easy_setopt, "curl_easy_setopt");
    bind(c.curl_easy_getinfo, "curl_easy_getinfo");
    bind(c.curl_share_setopt, "curl_share_setopt");
    if (!bound) return Curl{.error = std::move(bound.error())};
    return c;
}

// libcurl's functions, loaded by the first call of any of them.
const Curl& curl() {
    static const Curl loaded = load_curl();
    return loaded;
}

}  // namespace

constexpr std::string_view client_build_message = "cannot build HTTP client; check the network and TLS settings";

base::AppError client_build_error() { return config_error(client_build_message); }
base::AppError client_build_error(std::string detail) { return config_error(client_build_message, std::move(detail)); }

base::Status curl_global_ready() {
    // libcurl 7.84 and later sets itself up thread-safely; the outcome is kept for every caller.
    static const base::Status ready = []() -> base::Status {
        const auto failed = [](std::string detail) { return base::fail(client_build_error(std::move(detail))); };
        if (!curl().error.empty()) return failed(curl().error);
        if (const CURLcode code = curl().curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            return failed(std::string("curl_global_init failed: ") + curl().curl_easy_strerror(code));
        }
        return {};
    }();
    return ready;
}

CurlGlobal::CurlGlobal() : ready_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlGlobal::~CurlGlobal() {
    if (ready_) curl_global_cleanup();
}

}  // namespace kv::http

extern "C" {

#define KV_CURL_FORWARD(name, result, params, args, missing) \
    result name params {                                     \
        const auto& c = kv::http::curl();                    \
        if (c.name == nullptr) return missing;               \
        return c.name args;                                  \
    }
KV_CURL_FUNCTIONS(KV_CURL_FORWARD)
#undef KV_CURL_FORWARD
#undef KV_CURL_FUNCTIONS

// An option's value is one argument, of the type that the option's number range names, as libcurl
// reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto& c = kv::http::curl();
    if (c.curl_easy_setopt == nullptr) return CURLE_FAILED_INIT;
    va_list arg;
    va_start(arg, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = c.curl_easy_setopt(handle, option, va_arg(arg, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        // Object and function pointers alike.
        result = c.curl_easy_setopt(handle, option, va_arg(arg, void*));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = c.curl_easy_setopt(handle, option, va_arg(arg, curl_off_t));
    } else {
        result = c.curl_easy_setopt(handle, option, va_arg(arg, void*));
    }
    va_end(arg);
    return result;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto& c = kv::http::curl();
    if (c.curl_easy_getinfo == nullptr) return CURLE_FAILED_INIT;
    va_list arg;
    va_start(arg, info);
    const CURLcode result = c.curl_easy_getinfo(handle, info, va_arg(arg, void*));
    va_end(arg);
    return result;
}

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int; the other options a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const auto& c = kv::http::curl();
    if (c.curl_share_setopt == nullptr) return CURLSHE_INVALID;
    va_list arg;
    va_start(arg, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        result = c.curl_share_setopt(share, option, va_arg(arg, int));
    } else {
        result = c.curl_share_setopt(share, option, va_arg(arg, void*));
    }
    va_end(arg);
    return result;
}

}  // extern "C"
