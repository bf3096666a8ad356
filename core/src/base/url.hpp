#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser (with and without a base
// URL), the URL and host serializers, origins, and the application/x-www-form-urlencoded byte
// serializer. Every address the program sends to, stores cookies for or serves from goes through
// this one parser, so "HTTPS://Ex%41mple.com:443/a b" and "https://example.com/a%20b" are the same
// URL everywhere.
//
//     auto url = kv::base::parse_url("HTTP://0x7f.1:8080/a/../b?q=1 2#f");
//     url->href()       // "http://127.0.0.1:8080/b?q=1%202#f"
//     url->hostname()   // "127.0.0.1", url->host->kind == HostKind::ipv4
//     auto next = kv::base::parse_url("/login", *url);   // resolving a Location header
//
// Non-ASCII domains are turned into their ASCII (Punycode) form by UTS #46 processing through ICU;
// an all-ASCII domain is only lower-cased. The parser never recurses, and its cost is linear in
// the length of the input.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::base {

// Which of the standard's host forms a host is. A URL without a host (mailto:x, a relative path
// URL without authority) has no Host at all; `empty` is the empty host of "file:///x" and of
// non-special URLs such as "sc:///x".
enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct Host {
    HostKind kind = HostKind::empty;
    // The host serializer's form: the ASCII domain, the opaque host's text, IPv4 in dotted
    // decimal, IPv6 compressed inside brackets ("[::1]"), or "" for the empty host.
    std::string text;
    std::uint32_t ipv4 = 0;                  // when kind == ipv4
    std::array<std::uint16_t, 8> ipv6{};     // when kind == ipv6, pieces in order

    bool operator==(const Host&) const = default;
};

// The origin of a URL: a tuple (scheme, host, port) for http, https, ws, wss, ftp (and for a
// blob: URL whose path is such a URL), otherwise opaque. Opaque origins are equal to no origin,
// themselves included, so same_origin() answers false for them.
struct Origin {
    bool opaque = true;
    std::string scheme;
    Host host;
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default

    // "https://example.com:8443", or "null" for an opaque origin.
    std::string serialize() const;
};

bool same_origin(const Origin& a, const Origin& b);

// A parsed URL. The fields are the standard's components; the functions named after the
// URL API's attributes (href(), protocol(), host_port() for `host`, ...) give their texts.
struct Url {
    std::string scheme;                   // lower case, without ":"
    std::string username;                 // percent-encoded
    std::string password;                 // percent-encoded
    std::optional<Host> host;             // absent: no host
    std::optional<std::uint16_t> port;    // absent: none given or the scheme's default
    // The path: for a URL with an opaque path (mailto:x, data:...) the opaque text; otherwise the
    // list of segments as it serializes, each segment preceded by "/" ("" for the empty list).
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The URL serializer.
    std::string href() const;
    // The URL serializer with "exclude fragment" set (what goes on the wire).
    std::string href_without_fragment() const;

    std::string protocol() const;         // "https:"
    std::string host_port() const;        // the `host` attribute: "example.com:8080"
    std::string hostname() const;         // the host serializer's text, "" without a host
    std::string port_text() const;        // "8080" or ""
    std::string pathname() const;         // the path serializer's text
    std::string search() const;           // "?q=1" or "" (also for an empty query)
    std::string hash() const;             // "#f" or "" (also for an empty fragment)

    Origin origin() const;

    bool operator==(const Url&) const = default;
};

// The parser's refusal. `text` is a short fixed sentence naming what is wrong ("invalid IPv6
// address", "relative URL without a base"), or for a domain that needs ICU when ICU cannot be
// loaded, the loader's error naming the library; it never contains the input.
struct UrlError {
    std::string_view text;
    bool operator==(const UrlError&) const = default;
};

template <class T>
using UrlResult = std::expected<T, UrlError>;

// The basic URL parser: `text` as an absolute URL, or `text` resolved against `base`. Leading and
// trailing C0 controls and spaces are trimmed, tabs and line feeds removed, as the standard says.
// The text is read as UTF-8; an invalid sequence counts as U+FFFD.
UrlResult<Url> parse_url(std::string_view text);
UrlResult<Url> parse_url(std::string_view text, const Url& base);
// The same with an optional base given as text: the base is parsed first (its failure is the
// result), then `text` against it.
UrlResult<Url> parse_url(std::string_view text, std::optional<std::string_view> base);

// The URL serializer (the same as url.href()).
std::string serialize_url(const Url& url, bool exclude_fragment = false);

// The host parser as the standard defines it; `is_opaque` is true for non-special URLs. Exposed
// for the hosts that arrive without a URL around them (a cookie's Domain attribute, a Host
// header). Hosts come out as the host serializer writes them.
UrlResult<Host> parse_host(std::string_view input, bool is_opaque = false);

// The percent-encode sets of the standard, each a superset of the one before it except for
// `special_query` (query plus "'") and `form_urlencoded` (component plus "!'()~").
enum class PercentEncodeSet : std::uint8_t {
    c0_control, fragment, query, special_query, path, userinfo, component, form_urlencoded
};

// Appends `bytes` to `out` with every byte in `set` (and every byte above 0x7E) as "%XX".
void percent_encode(std::string_view bytes, PercentEncodeSet set, std::string& out);
// Percent-decoding: "%XX" with two hex digits becomes the byte, everything else is kept.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded byte serializer: ASCII alphanumerics and "*-._" kept,
// space as "+", every other byte as "%XX" (upper-case hex). Appends to `out`.
void form_urlencoded_byte_serialize(std::string_view bytes, std::string& out);
std::string form_urlencoded_byte_serialize(std::string_view bytes);

// The application/x-www-form-urlencoded serializer: name=value pairs joined with "&", each name
// and value through the byte serializer (the texts are taken as UTF-8 bytes).
std::string form_urlencoded_serialize(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace kv::base
