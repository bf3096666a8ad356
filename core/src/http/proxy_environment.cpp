/*
 * Turns a proxy address into libcurl's own form and picks the proxy for a URL from the
 * environment's settings. SystemProxy::read copies the variables once into plain strings; for_url
 * later chooses among them by scheme and asks bypassed whether no_proxy exempts the host. Neither
 * read nor for_url passes a setting through parse_proxy, so those strings come out exactly as the
 * environment spelled them.
 */
#include "http/proxy_environment.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>

#include <curl/curl.h>

#include "base/text.hpp"
#include "http/config_error.hpp"

namespace kv::http {

using base::fail;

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
            // The result goes into `rc`, so an address that parses but has no host still fails
            // below, with libcurl's reason.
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

SystemProxy SystemProxy::read() {
    const auto get = [](const char* lower_name, const char* upper_name) {
        // An empty lower-case variable counts as unset and does not hide a filled upper-case one.
        if (const char* v = std::getenv(lower_name); v != nullptr && *v != '\0') return std::string(v);
        if (const char* v = std::getenv(upper_name); v != nullptr && *v != '\0') return std::string(v);
        return std::string();
    };
    return SystemProxy{get("http_proxy", "HTTP_PROXY"), get("https_proxy", "HTTPS_PROXY"), get("all_proxy", "ALL_PROXY"),
                       get("no_proxy", "NO_PROXY")};
}

bool SystemProxy::bypassed(const base::Host& host) const {
    std::string name = host.text;
    // An IPv6 host's text carries brackets, "[::1]", and is compared as "::1"; a bracketed entry
    // loses its own below.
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
        // The dot check keeps matches on label borders: for "example.com", "api.example.com" has
        // '.' at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2 and
        // does not. IP hosts are left out, or the entry "0.0.1" would match 10.0.0.1.
        if (!ip && name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.') return true;
    }
    return false;
}

std::string SystemProxy::for_url(const base::Url& url) const {
    std::string proxy = url.scheme == "https" ? https : http;
    if (proxy.empty()) proxy = all;
    if (proxy.empty() || (url.host && bypassed(*url.host))) return {};
    return proxy;
}

}  // namespace kv::http
