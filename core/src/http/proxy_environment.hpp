#pragma once
// Which proxy a request goes through: a proxy address as libcurl reads it, and the system's
// proxy settings (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case names) read
// from the environment when a client is built. libcurl's headers stay in proxy_environment.cpp.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace kv::http {

// A proxy address as libcurl reads it, in libcurl's own form; an address without a scheme is read
// again as http. Fails with "http_config_error" "invalid proxy url" and libcurl's reason.
base::Result<std::string> parse_proxy(std::string_view text);

// The system's proxy settings, read from the environment when the client is built.
struct SystemProxy {
    std::string http;
    std::string https;
    std::string all;
    std::string no_proxy;

    // Each setting from its lower-case variable, else its upper-case one; unset or empty is "".
    static SystemProxy read();

    // Whether NO_PROXY names the host: "*", the host itself, or a domain the host lies below
    // (with or without a leading dot). IP hosts match exactly.
    bool bypassed(const base::Host& host) const;

    // The proxy for a URL, or "" for a direct connection.
    std::string for_url(const base::Url& url) const;
};

}  // namespace kv::http
