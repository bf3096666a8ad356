/*
 * Checks UTF-8, repairs it, and converts between bytes and code points. The lead byte table and
 * the continuation test decide what is valid; the sequence check, the scan for valid runs and the
 * measuring of bad bytes are built on them. Repair alternates between the last two: copy a valid
 * run, replace the bad bytes that stopped it, go on after them. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kv::base {

namespace {

// The sequence length that a lead byte announces and the range of the byte after it, or 0.
struct Lead {
    std::size_t length;
    int lo;
    int hi;
};

// The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after ED)
// and values above U+10FFFF (after F4). C0, C1 and F5 upwards can start nothing valid.
Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF) return {3, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF};
    if (c >= 0xF0 && c <= 0xF4) return {4, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF};
    return {0, 0, 0};
}

unsigned char byte_at(std::string_view s, std::size_t k) { return static_cast<unsigned char>(s[k]); }

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the maximal invalid subpart at i (at least 1), as the Unicode "substitution of
// maximal subparts" rule counts it.
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
    const Lead lead = lead_of(byte_at(s, i));
    if (lead.length == 0) return 1;
    if (i + 1 >= s.size() || byte_at(s, i + 1) < lead.lo || byte_at(s, i + 1) > lead.hi) return 1;
    // The first two bytes fit by now, so they count as one unit with any continuation bytes that
    // follow: E2 82 41 gives 2, and the 41 is read afresh.
    std::size_t k = 2;
    while (k < lead.length && i + k < s.size() && is_continuation(byte_at(s, i + k))) ++k;
    return k;
}

// The end of the valid text that starts at i: ASCII is skipped eight bytes at a time.
std::size_t valid_run_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII; the code below then goes on
            // byte by byte up to it.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (i >= n) break;
        const std::size_t length = utf8_sequence_length(s, i);
        if (length == 0) return i;
        i += length;
    }
    return n;
}

}  // namespace

// `i` must be below the size, as the lead byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const unsigned char c = byte_at(s, i);
    if (c < 0x80) return 1;
    const Lead lead = lead_of(c);
    if (lead.length == 0) return 0;
    if (i + 1 >= s.size() || byte_at(s, i + 1) < lead.lo || byte_at(s, i + 1) > lead.hi) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        if (i + k >= s.size() || !is_continuation(byte_at(s, i + k))) return 0;
    }
    return lead.length;
}

bool is_valid_utf8(std::string_view bytes) { return valid_run_end(bytes, 0) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Valid runs are copied whole; each invalid subpart becomes one U+FFFD.
        const std::size_t end = valid_run_end(bytes, i);
        out.append(bytes.substr(i, end - i));
        i = end;
        if (i < bytes.size()) {
            out += "\xEF\xBF\xBD";
            // This is at least 1, so the loop always advances.
            i += invalid_subpart_length(bytes, i);
        }
    }
    return out;
}

std::string lossy_utf8_in_place(std::string bytes) {
    if (valid_run_end(bytes, 0) == bytes.size()) return bytes;
    return lossy_utf8(std::string_view(bytes));
}

CodePoint decode_utf8(std::string_view s, std::size_t i) {
    const std::size_t length = utf8_sequence_length(s, i);
    // Stepping on by one byte can give more U+FFFD than lossy_utf8: a lone E2 82 gives two here,
    // one there.
    if (length == 0) return {0xFFFD, 1};
    const unsigned char c = byte_at(s, i);
    if (length == 1) return {c, 1};
    // The mask keeps the lead's payload bits: 1F, 0F or 07 for lengths 2, 3 and 4. E2 82 AC gives
    // 2, then 82, then 20AC (hex).
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
    return {cp, length};
}

// Each branch takes the shortest form that holds the value; U+00E9 becomes C3 A9. Surrogates and
// values above U+10FFFF are not checked for, so the caller must keep them out.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace kv::base
