#include "base/text.hpp"

#include <cstdint>

namespace kv::base {
namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when the bytes there are invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (i + k >= s.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return len;
}

// Length of the maximal invalid subpart at i (at least 1), as the Unicode "substitution of maximal subparts" rule counts it.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return 1;
    std::size_t k = 1;
    if (i + 1 < s.size() && b(i + 1) >= lo && b(i + 1) <= hi) {
        k = 2;
        while (k < len && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
    }
    return k;
}

// Decodes one code point at i of valid UTF-8; sets len.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    len = valid_sequence_length(s, i);
    if (len == 0) { len = 1; return 0xFFFD; }
    const auto c = static_cast<unsigned char>(s[i]);
    if (len == 1) return c;
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = valid_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_subpart_length(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len;
        const char32_t c = decode(text, begin, len);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len;
        const char32_t c = decode(text, start, len);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace kv::base
