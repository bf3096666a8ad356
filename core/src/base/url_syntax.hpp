#pragma once
// The small pieces of URL syntax that every part of the URL module reads: the ASCII character
// classes, hex digits, and the special schemes with their default ports. For base/url*.cpp only;
// everything else goes through base/url.hpp.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::base::url_detail {

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The value of a hex digit (one that is_hex accepts).
constexpr int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

inline constexpr char hex_digits[] = "0123456789ABCDEF";

// The special schemes, each by itself, and every other scheme.
enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };

constexpr SchemeKind scheme_kind(std::string_view s) {
    switch (s.size()) {
        case 2: return s == "ws" ? SchemeKind::ws : SchemeKind::other;
        case 3:
            if (s == "wss") return SchemeKind::wss;
            if (s == "ftp") return SchemeKind::ftp;
            return SchemeKind::other;
        case 4:
            if (s == "http") return SchemeKind::http;
            if (s == "file") return SchemeKind::file;
            return SchemeKind::other;
        case 5: return s == "https" ? SchemeKind::https : SchemeKind::other;
        default: return SchemeKind::other;
    }
}

constexpr std::optional<std::uint16_t> default_port_of(SchemeKind k) {
    switch (k) {
        case SchemeKind::http:
        case SchemeKind::ws: return 80;
        case SchemeKind::https:
        case SchemeKind::wss: return 443;
        case SchemeKind::ftp: return 21;
        default: return std::nullopt;
    }
}

}  // namespace kv::base::url_detail
