// The host parser: IPv6 addresses in brackets, the opaque hosts of non-special URLs, and domains,
// which are percent-decoded, turned into ASCII (base/url_idna.cpp) and read as IPv4 addresses
// where their last label is a number; and the IPv4 and IPv6 serializers.

#include "base/url_host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/url_percent.hpp"
#include "base/url_syntax.hpp"
#include "base/utf8.hpp"

namespace kv::base {

namespace url_detail {

namespace {

// Reads one host into a Host that holds its kind, its text and, for an address, its numeric value.
// host_parse picks the route: a leading "[" leads to parse_ipv6, an opaque host is checked and
// percent-encoded, and the rest goes to parse_domain unless a quick scan finds it already in final
// form. parse_domain converts to ASCII before it looks for forbidden bytes and tests the last
// label, as the conversion can change both. The address parsers yield numbers that the serializers
// write out again, so different spellings of one address end as the same text.
constexpr UrlError err_ipv6_unclosed{"unclosed IPv6 address"};
constexpr UrlError err_ipv6{"invalid IPv6 address"};
constexpr UrlError err_ipv4{"invalid IPv4 address"};
constexpr UrlError err_host_code_point{"forbidden code point in host"};

// The standard's forbidden host code points, and the forbidden domain code points (those, the C0
// controls, "%" and DEL).
constexpr std::array<bool, 128> make_forbidden(bool domain) {
    std::array<bool, 128> t{};
    // The length is given because the literal starts with a NUL: measured as a C string it would
    // be empty, and none of the 17 bytes would be marked.
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) t[static_cast<unsigned char>(c)] = true;
    if (domain) {
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t['%'] = true;
        t[0x7F] = true;
    }
    return t;
}
constexpr auto forbidden_host = make_forbidden(false);
constexpr auto forbidden_domain = make_forbidden(true);

void serialize_ipv4(std::uint32_t a, std::string& out) {
    char buf[16];
    char* p = buf;
    for (int i = 3; i >= 0; --i) {
        unsigned n = (a >> (i * 8)) & 0xFF;
        if (n >= 100) *p++ = static_cast<char>('0' + n / 100);
        // The test is on the whole number, not on the tens digit, so the inner zero of 105 is
        // kept.
        if (n >= 10) *p++ = static_cast<char>('0' + (n / 10) % 10);
        *p++ = static_cast<char>('0' + n % 10);
        if (i) *p++ = '.';
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
    // The first longest run of two or more zero pieces is compressed to "::".
    int compress = -1, best = 1;
    // best starts at 1, so a lone zero piece never wins, and the strict comparison keeps the
    // earlier of two equal runs. For 1:0:0:2:0:0:0:3 the run at 1 sets best to 2, then the run at
    // 4 replaces it with 3.
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    out += '[';
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // After an earlier piece its ":" is already written, so one more completes the "::";
            // at index 0 both are needed. 1:0:0:0:0:0:0:8 becomes "1:", then ":", then "8".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[5];
        int n = 0;
        unsigned v = a[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 15;
            // Leading zeros are dropped, but the last digit is written in any case, so a zero
            // piece outside the compressed run gives "0".
            if (d || started || shift == 0) {
                buf[n++] = "0123456789abcdef"[d];
                started = true;
            }
        }
        out.append(buf, static_cast<std::size_t>(n));
        if (i != 7) out += ':';
    }
    out += ']';
}

// Fills the pieces from the left and notes in `compress` where a "::" stood; the pieces after it
// are moved to the right end once their number is known. The text comes without its brackets, and
// empty text is refused, as it ends with no piece and no "::".
UrlResult<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::unexpected(err_ipv6);
        p += 2;
        // The "::" takes up one piece itself, which stays zero, so it stands for at least one zero
        // piece.
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // This check comes before any write in the loop and keeps `piece` a valid index: a ninth
        // piece is refused here.
        if (piece == 8) return std::unexpected(err_ipv6);
        if (at(p) == ':') {
            // A second "::" would leave the length of both gaps open, so "1::2::3" is refused.
            if (compress != -1) return std::unexpected(err_ipv6);
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Four digits at most keep the value within 16 bits. A fifth digit is neither "." nor ":"
        // and is refused below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::unexpected(err_ipv6);
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the cursor
            // returns to their start and they are read again as decimal.
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::unexpected(err_ipv6);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::unexpected(err_ipv6);
                    }
                }
                if (!is_digit(at(p))) return std::unexpected(err_ipv6);
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A digit after a leading zero is refused: "0" is fine, "01" is not.
                        // Unlike in parse_ipv4, there is no octal here.
                        return std::unexpected(err_ipv6);
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::unexpected(err_ipv6);
                    ++p;
                }
                // Two decimal numbers share one piece. For 192.168 the piece is first 192, then
                // 192 * 256 + 168 = 49320, which is c0a8.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::unexpected(err_ipv6);
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ":" must be followed by something, so "1:" is refused; in "1::" the second
            // colon is still there and the next round takes it.
            if (at(p) == -1) return std::unexpected(err_ipv6);
        } else if (at(p) != -1) {
            return std::unexpected(err_ipv6);
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The pieces read after "::" are swapped to the end, last one first, and zeros take their
        // place. "1::2:3" is stored as 1, 0, 2, 3 with compress 2 and piece 4; two swaps move 3 to
        // index 7 and 2 to index 6.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::unexpected(err_ipv6);
    }
    return address;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are kept at
// 2^32 + 1 so that any of them fails the range checks without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    // An empty part is no number, which is what makes parse_ipv4 refuse "1..2".
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    // With only the prefix present no digits remain and the result is 0, so "0x" is a valid zero.
    // A lone "0" is too short for either prefix and is read as decimal.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
    for (char ch : in) {
        const int c = static_cast<unsigned char>(ch);
        unsigned d;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            d = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10) {
            if (!is_digit(c)) return std::nullopt;
            d = static_cast<unsigned>(c - '0');
        } else {
            if (c < '0' || c > '7') return std::nullopt;
            d = static_cast<unsigned>(c - '0');
        }
        // A value at the cap stays there, and the loop still runs to the end, so a bad digit late
        // in a long number is noticed.
        value = std::min(cap, value * radix + d);
    }
    return value;
}

// Whether the domain's last label (a final empty label aside) is a number, so that the domain
// must be read as an IPv4 address.
bool ends_in_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    const std::size_t dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    // Digits alone are enough, even where they form no valid number: "09" fails as octal, yet the
    // host must go to parse_ipv4 and be refused there instead of passing as a domain. The call
    // below adds the hexadecimal labels.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

UrlResult<std::uint32_t> parse_ipv4(std::string_view in) {
    if (!in.empty() && in.back() == '.') in.remove_suffix(1);  // one final empty part is ignored
    std::uint64_t numbers[4];
    int count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = in.find('.', start);
        const std::string_view part = in.substr(start, dot == std::string_view::npos ? in.npos : dot - start);
        // Checked before the store, so a fifth part is refused and never written past the array.
        if (count == 4) return std::unexpected(err_ipv4);
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected(err_ipv4);
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (int i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::unexpected(err_ipv4);
    }
    // The last number covers all the bytes that the earlier ones leave: with two parts it may use
    // 24 bits, with four only 8. In "127.1" the 127 is shifted by 24 and 1 is added, which gives
    // 127.0.0.1.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(err_ipv4);
    std::uint64_t ipv4 = numbers[count - 1];
    for (int i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// The domain steps of the host parser, on the percent-decoded bytes of a special URL's host.
UrlResult<Host> parse_domain(std::string_view decoded) {
    // Declared outside the block because `decoded` may point into it until to_ascii has read it.
    std::string lossy;
    if (!is_valid_utf8(decoded)) {
        lossy = lossy_utf8(decoded);
        decoded = lossy;
    }
    auto ascii = to_ascii(decoded);
    if (!ascii) return std::unexpected(ascii.error());
    if (ascii->empty()) return std::unexpected(err_empty_result);
    // The check has to follow the decoding: "a%2Fb" holds no "/" until it is decoded. The test for
    // 0x80 comes first, as the table has only 128 entries.
    for (char c : *ascii) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || forbidden_domain[u]) return std::unexpected(err_host_code_point);
    }
    Host host;
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        host.kind = HostKind::ipv4;
        host.ipv4 = *v4;
        serialize_ipv4(*v4, host.text);
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

}  // namespace

UrlResult<Host> host_parse(std::string_view in, bool is_opaque) {
    Host host;
    if (!in.empty() && in.front() == '[') {
        // A lone "[" is refused here, since its last byte is not "]". "[]" passes and is refused
        // by parse_ipv6 as empty.
        if (in.back() != ']' || in.size() < 2) return std::unexpected(err_ipv6_unclosed);
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return std::unexpected(v6.error());
        host.kind = HostKind::ipv6;
        host.ipv6 = *v6;
        serialize_ipv6(*v6, host.text);
        return host;
    }
    if (is_opaque) {
        for (char c : in) {
            const auto u = static_cast<unsigned char>(c);
            // Bytes from 0x80 up skip the table and are left to the encoding below. "%" is not in
            // the host table, so percent sequences are allowed in an opaque host.
            if (u < 0x80 && forbidden_host[u]) return std::unexpected(err_host_code_point);
        }
        if (in.empty()) return host;  // the empty host
        host.kind = HostKind::opaque;
        encode_into(host.text, in, PercentEncodeSet::c0_control);
        return host;
    }
    if (in.empty()) return std::unexpected(err_host_missing);
    // Fast path: a lower-case ASCII domain without "%" needs neither decoding nor IDNA.
    // ("<" followed by U+0338 is not refused here: NFC turns the pair into U+226E.)
    bool plain = true, forbidden = false;
    for (char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u == '%' || (u >= 'A' && u <= 'Z')) {
            plain = false;
            break;
        }
        // A forbidden byte is only remembered here, because a later byte may still send the whole
        // host down the slow path, which makes its own check after IDNA.
        forbidden = forbidden || forbidden_domain[u];
    }
    if (plain) {
        if (forbidden) return std::unexpected(err_host_code_point);
        if (!ends_in_number(in)) {
            host.kind = HostKind::domain;
            host.text.assign(in);
            return host;
        }
        // There is no "%" in a plain host, so the percent-decoding can be left out even where the
        // host must be read as an address.
        return parse_domain(in);
    }
    std::string decoded;
    percent_decode_into(in, decoded);
    return parse_domain(decoded);
}

}  // namespace url_detail

UrlResult<Host> parse_host(std::string_view input, bool is_opaque) { return url_detail::host_parse(input, is_opaque); }

}  // namespace kv::base
