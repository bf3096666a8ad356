/*
 * Trims white space by decoded code point, so multi-byte spaces count, and folds case byte by byte
 * for A-Z only, which leaves UTF-8 sequences intact.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

namespace kv::base {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint c = decode_utf8(text, begin);
        if (!is_white_space(c.value)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    // Text that is all white space has `begin` at its size already, so this loop is skipped and
    // the result is empty.
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const CodePoint c = decode_utf8(text, start);
        // A trailing U+3000 (E3 80 80) decodes from E3 with length 3 and reaches `end`; after "a"
        // and a stray 80, the length 1 of "a" falls short, so the byte stays.
        if (start + c.length != end || !is_white_space(c.value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    // Equal sizes also keep `b[i]` in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace kv::base
