#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/shared_library.hpp"
#include "base/utf8.hpp"

namespace kv::base {

namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// One bit per percent-encode set for every byte; a set's bit is on when the byte is in the set.
// Bytes above 0x7E are in every set.
struct EncodeTable {
    std::array<std::uint8_t, 256> bits{};
};

constexpr std::uint8_t bit(PercentEncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); }

constexpr EncodeTable make_encode_table() {
    EncodeTable t;
    auto add = [&](PercentEncodeSet s, std::string_view chars) {
        for (char c : chars) t.bits[static_cast<unsigned char>(c)] |= bit(s);
    };
    // Each set below includes the one named before it (special_query and form_urlencoded aside).
    using S = PercentEncodeSet;
    const S all[] = {S::c0_control, S::fragment, S::query, S::special_query, S::path,
                     S::userinfo, S::component, S::form_urlencoded};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c > 0x7E) {
            for (S s : all) t.bits[c] |= bit(s);
        }
    }
    const S above_fragment[] = {S::fragment, S::path, S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_fragment) add(s, " \"<>`");
    const S above_query[] = {S::query, S::special_query, S::path, S::userinfo, S::component,
                             S::form_urlencoded};
    for (S s : above_query) add(s, " \"#<>");
    add(S::special_query, "'");
    const S above_path[] = {S::path, S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_path) add(s, "?^`{}");
    const S above_userinfo[] = {S::userinfo, S::component, S::form_urlencoded};
    for (S s : above_userinfo) add(s, "/:;=@[\\]^|");
    const S above_component[] = {S::component, S::form_urlencoded};
    for (S s : above_component) add(s, "$%&+,");
    add(S::form_urlencoded, "!'()~");
    return t;
}

constexpr EncodeTable encode_table = make_encode_table();

inline bool in_set(unsigned char c, PercentEncodeSet s) { return (encode_table.bits[c] & bit(s)) != 0; }

inline void append_encoded_byte(std::string& out, unsigned char c) {
    const char e[3] = {'%', hex_digits[c >> 4], hex_digits[c & 15]};
    out.append(e, 3);
}

// Appends bytes [from, to) of `in` percent-encoded by `set`, copying runs of plain bytes at once.
inline void encode_into(std::string& out, std::string_view in, PercentEncodeSet set) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (in_set(c, set)) {
            out.append(in.data() + run, i - run);
            append_encoded_byte(out, c);
            run = i + 1;
        }
    }
    out.append(in.data() + run, in.size() - run);
}

// The standard's forbidden host code points, and the forbidden domain code points (those, the C0
// controls, "%" and DEL).
constexpr std::array<bool, 128> make_forbidden(bool domain) {
    std::array<bool, 128> t{};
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

// ---------------------------------------------------------------------------------------------
// Schemes

enum class SchemeKind : std::uint8_t { other, http, https, ws, wss, ftp, file };

SchemeKind scheme_kind(std::string_view s) {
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

std::optional<std::uint16_t> default_port_of(SchemeKind k) {
    switch (k) {
        case SchemeKind::http:
        case SchemeKind::ws: return 80;
        case SchemeKind::https:
        case SchemeKind::wss: return 443;
        case SchemeKind::ftp: return 21;
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Hosts

constexpr UrlError err_ipv6_unclosed{"unclosed IPv6 address"};
constexpr UrlError err_ipv6{"invalid IPv6 address"};
constexpr UrlError err_ipv4{"invalid IPv4 address"};
constexpr UrlError err_host_code_point{"forbidden code point in host"};
constexpr UrlError err_domain{"invalid domain name"};
constexpr UrlError err_host_missing{"missing host"};
constexpr UrlError err_port{"invalid port"};
constexpr UrlError err_port_range{"port out of range"};
constexpr UrlError err_no_base{"relative URL without a base"};
constexpr UrlError err_empty_result{"domain name is empty after IDNA processing"};

void serialize_ipv4(std::uint32_t a, std::string& out) {
    char buf[16];
    char* p = buf;
    for (int i = 3; i >= 0; --i) {
        unsigned n = (a >> (i * 8)) & 0xFF;
        if (n >= 100) *p++ = static_cast<char>('0' + n / 100);
        if (n >= 10) *p++ = static_cast<char>('0' + (n / 10) % 10);
        *p++ = static_cast<char>('0' + n % 10);
        if (i) *p++ = '.';
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
    // The first longest run of two or more zero pieces is compressed to "::".
    int compress = -1, best = 1;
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
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::unexpected(err_ipv6);
        if (at(p) == ':') {
            if (compress != -1) return std::unexpected(err_ipv6);
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::unexpected(err_ipv6);
            p -= static_cast<std::size_t>(length);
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
                        return std::unexpected(err_ipv6);
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::unexpected(err_ipv6);
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::unexpected(err_ipv6);
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::unexpected(err_ipv6);
        } else if (at(p) != -1) {
            return std::unexpected(err_ipv6);
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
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
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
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
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(err_ipv4);
    std::uint64_t ipv4 = numbers[count - 1];
    for (int i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// ICU's names carry its major version (uidna_openUTS46 is uidna_openUTS46_72 in ICU 72).
#define KV_ICU_TEXT(name) #name
#define KV_ICU_NAME(name) KV_ICU_TEXT(name)

// UTS #46 through ICU, shared by every parse (the ICU object is immutable and thread-safe). ICU
// (libicuuc and its 30 MB of data) is loaded by the first domain that is not plain ASCII, not at
// start; without it such a domain is refused with the loader's error, which names the library.
struct Uts46 {
    const UIDNA* idna = nullptr;
    decltype(&::uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
    // Why `idna` is missing; kept for the process's life, as the refusals point into it.
    std::string error;
};

const Uts46& uts46() {
    static const Uts46 loaded = [] {
        constexpr const char* name = "libicuuc.so." KV_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
        Uts46 u;
        auto icu = SharedLibrary::open(name);
        if (!icu) return Uts46{.error = std::move(icu.error())};
        decltype(&::uidna_openUTS46) open = nullptr;
        auto bound = icu->bind(open, KV_ICU_NAME(uidna_openUTS46));
        if (bound) bound = icu->bind(u.name_to_ascii, KV_ICU_NAME(uidna_nameToASCII_UTF8));
        if (!bound) return Uts46{.error = std::move(bound.error())};
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = open(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        if (U_FAILURE(status)) return Uts46{.error = std::string(name) + " cannot set up domain name processing"};
        u.idna = p;
        return u;
    }();
    return loaded;
}
#undef KV_ICU_NAME
#undef KV_ICU_TEXT

// The errors that the standard's settings turn off: CheckHyphens false and VerifyDnsLength false.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Domains longer than this are refused before IDNA processing (ICU works on 32-bit lengths and
// no real host name comes near it).
constexpr std::size_t max_domain_bytes = 1 << 20;

UrlResult<std::string> to_ascii(std::string_view domain) {
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(domain);
        for (char& c : out) c = lower(c);
        return out;
    }
    if (domain.size() > max_domain_bytes) return std::unexpected(err_domain);
    const Uts46& icu = uts46();
    if (!icu.idna) return std::unexpected(UrlError{icu.error});
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = icu.name_to_ascii(icu.idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::unexpected(err_domain);
        if ((info.errors & ~ignored_idna_errors) != 0) return std::unexpected(err_domain);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::unexpected(err_domain);
}

// The domain steps of the host parser, on the percent-decoded bytes of a special URL's host.
UrlResult<Host> parse_domain(std::string_view decoded) {
    std::string lossy;
    if (!is_valid_utf8(decoded)) {
        lossy = lossy_utf8(decoded);
        decoded = lossy;
    }
    auto ascii = to_ascii(decoded);
    if (!ascii) return std::unexpected(ascii.error());
    if (ascii->empty()) return std::unexpected(err_empty_result);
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

void percent_decode_into(std::string_view in, std::string& out) {
    out.reserve(out.size() + in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

UrlResult<Host> host_parse(std::string_view in, bool is_opaque) {
    Host host;
    if (!in.empty() && in.front() == '[') {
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
        forbidden = forbidden || forbidden_domain[u];
    }
    if (plain) {
        if (forbidden) return std::unexpected(err_host_code_point);
        if (!ends_in_number(in)) {
            host.kind = HostKind::domain;
            host.text.assign(in);
            return host;
        }
        return parse_domain(in);
    }
    std::string decoded;
    percent_decode_into(in, decoded);
    return parse_domain(decoded);
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser

enum class State : std::uint8_t {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_double_dot(std::string_view s) {
    auto dot = [](std::string_view p) {
        return p == "." || (p.size() == 3 && p[0] == '%' && p[1] == '2' && (p[2] == 'e' || p[2] == 'E'));
    };
    switch (s.size()) {
        case 2: return s == "..";
        case 4: return (s[0] == '.' && dot(s.substr(1))) || (dot(s.substr(0, 3)) && s[3] == '.');
        case 6: return dot(s.substr(0, 3)) && dot(s.substr(3));
        default: return false;
    }
}

std::string_view first_segment(const std::string& path) {
    if (path.empty()) return {};
    const std::size_t next = path.find('/', 1);
    return std::string_view(path).substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

void shorten_path(Url& url, SchemeKind kind) {
    if (url.path.empty()) return;
    const std::size_t last = url.path.rfind('/');
    if (kind == SchemeKind::file && last == 0 && is_normalized_windows_drive_letter(std::string_view(url.path).substr(1)))
        return;
    url.path.resize(last);
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Trims leading and trailing C0 controls and spaces and removes ASCII tabs and newlines; the
// text is copied only when something must be removed from its inside or it is not valid UTF-8.
std::string_view preprocess(std::string_view text, std::string& storage) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(text[e - 1]))) --e;
    text = text.substr(b, e - b);
    bool needs_copy = false, non_ascii = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\n' || c == '\r') needs_copy = true;
        if (c >= 0x80) non_ascii = true;
    }
    if (needs_copy) {
        storage.reserve(text.size());
        for (char c : text) {
            if (c != '\t' && c != '\n' && c != '\r') storage += c;
        }
        text = storage;
    }
    if (non_ascii && !is_valid_utf8(text)) {
        storage = lossy_utf8(text);
        text = storage;
    }
    return text;
}

UrlResult<Url> basic_parse(std::string_view text, const Url* base) {
    std::string storage;
    const std::string_view in = preprocess(text, storage);
    const auto n = static_cast<std::ptrdiff_t>(in.size());

    Url url;
    SchemeKind kind = SchemeKind::other;
    bool special = false;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const SchemeKind base_kind = base ? scheme_kind(base->scheme) : SchemeKind::other;

    auto set_scheme = [&](std::string s) {
        url.scheme = std::move(s);
        kind = scheme_kind(url.scheme);
        special = kind != SchemeKind::other;
    };
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == c; };
    auto rest_from = [&](std::ptrdiff_t p) {
        return p < n ? in.substr(static_cast<std::size_t>(p)) : std::string_view();
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : -1;
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    set_scheme(std::move(buffer));
                    buffer.clear();
                    if (kind == SchemeKind::file) {
                        state = State::file;
                    } else if (special && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (!base || (base->opaque_path && c != '#')) return std::unexpected(err_no_base);
                if (base->opaque_path && c == '#') {
                    set_scheme(base->scheme);
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (base_kind != SchemeKind::file) {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                set_scheme(base->scheme);
                if (c == '/' || (special && c == '\\')) {
                    state = State::relative_slash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query.reset();
                        shorten_path(url, kind);
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && remaining_starts_with(p, '/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    // The buffer is percent-encoded into the credentials and emptied, so every
                    // byte is encoded once whatever the number of "@".
                    std::size_t start = 0;
                    if (!password_token_seen) {
                        const std::size_t colon = buffer.find(':');
                        const std::string_view user =
                            std::string_view(buffer).substr(0, colon == std::string::npos ? buffer.size() : colon);
                        encode_into(url.username, user, PercentEncodeSet::userinfo);
                        if (colon == std::string::npos) {
                            start = buffer.size();
                        } else {
                            password_token_seen = true;
                            start = colon + 1;
                        }
                    }
                    encode_into(url.password, std::string_view(buffer).substr(start), PercentEncodeSet::userinfo);
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::unexpected(err_host_missing);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    // Copy the run up to the next byte that ends or splits the authority.
                    std::ptrdiff_t q = p + 1;
                    while (q < n) {
                        const char d = in[static_cast<std::size_t>(q)];
                        if (d == '@' || d == '/' || d == '?' || d == '#' || d == '\\') break;
                        ++q;
                    }
                    buffer.append(in.data() + p, static_cast<std::size_t>(q - p));
                    p = q - 1;
                }
                break;

            case State::host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::unexpected(err_host_missing);
                    auto h = host_parse(buffer, !special);
                    if (!h) return std::unexpected(h.error());
                    url.host = std::move(*h);
                    buffer.clear();
                    state = State::port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::unexpected(err_host_missing);
                    auto h = host_parse(buffer, !special);
                    if (!h) return std::unexpected(h.error());
                    url.host = std::move(*h);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return std::unexpected(err_port_range);
                        }
                        const auto dp = default_port_of(kind);
                        if (dp && *dp == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return std::unexpected(err_port);
                }
                break;

            case State::file:
                set_scheme("file");
                url.host.emplace();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base_kind == SchemeKind::file) {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest_from(p))) {
                            shorten_path(url, kind);
                        } else {
                            url.path.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base_kind == SchemeKind::file) {
                        url.host = base->host;
                        if (!starts_with_windows_drive_letter(rest_from(p))) {
                            const std::string_view first = first_segment(base->path);
                            if (is_normalized_windows_drive_letter(first)) {
                                url.path += '/';
                                url.path += first;
                            }
                        }
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The buffer stays and becomes the path's first segment.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host.emplace();
                        state = State::path_start;
                    } else {
                        auto h = host_parse(buffer, false);
                        if (!h) return std::unexpected(h.error());
                        if (h->kind == HostKind::domain && h->text == "localhost") h.emplace();
                        url.host = std::move(*h);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != -1) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url, kind);
                        if (!slash) url.path += '/';
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path += '/';
                    } else {
                        if (kind == SchemeKind::file && url.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path += '/';
                        url.path += buffer;
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    // Encode the run up to the next byte that ends the segment.
                    std::ptrdiff_t q = p + 1;
                    while (q < n) {
                        const char d = in[static_cast<std::size_t>(q)];
                        if (d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
                        ++q;
                    }
                    encode_into(buffer, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                                PercentEncodeSet::path);
                    p = q - 1;
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c == ' ') {
                    // A space before "?" or "#" is encoded so that it cannot be lost as trailing.
                    if (remaining_starts_with(p, '?') || remaining_starts_with(p, '#')) {
                        url.path += "%20";
                    } else {
                        url.path += ' ';
                    }
                } else if (c != -1) {
                    std::ptrdiff_t q = p + 1;
                    while (q < n) {
                        const char d = in[static_cast<std::size_t>(q)];
                        if (d == '?' || d == '#' || d == ' ') break;
                        ++q;
                    }
                    encode_into(url.path, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                                PercentEncodeSet::c0_control);
                    p = q - 1;
                }
                break;

            case State::query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != -1) {
                    std::ptrdiff_t q = p + 1;
                    while (q < n && in[static_cast<std::size_t>(q)] != '#') ++q;
                    encode_into(*url.query, in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                                special ? PercentEncodeSet::special_query : PercentEncodeSet::query);
                    p = q - 1;
                }
                break;

            case State::fragment:
                if (c != -1) {
                    encode_into(*url.fragment, in.substr(static_cast<std::size_t>(p)), PercentEncodeSet::fragment);
                    p = n - 1;
                }
                break;
        }
        // The end of input was seen by a state that did not step back to it: done.
        if (p >= n) break;
    }
    return url;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Public interface

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme;
    out += "://";
    out += host.text;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::vector<std::string_view> Url::path_segments() const {
    std::vector<std::string_view> out;
    if (opaque_path) return out;
    const std::string_view p = path;
    std::size_t i = 0;
    while (i < p.size()) {
        const std::size_t next = p.find('/', i + 1);
        const std::size_t end = next == std::string_view::npos ? p.size() : next;
        out.push_back(p.substr(i + 1, end - i - 1));
        i = end;
    }
    return out;
}

std::string serialize_url(const Url& url, bool exclude_fragment) {
    std::string out;
    out.reserve(url.scheme.size() + url.path.size() + (url.host ? url.host->text.size() : 0) +
                (url.query ? url.query->size() + 1 : 0) + (url.fragment ? url.fragment->size() + 1 : 0) + 16);
    out += url.scheme;
    out += ':';
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out += ':';
                out += url.password;
            }
            out += '@';
        }
        out += url.host->text;
        if (url.port) {
            out += ':';
            out += std::to_string(*url.port);
        }
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
        // Without a host, a path whose first segment is empty would read back as an authority.
        out += "/.";
    }
    out += url.path;
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (!exclude_fragment && url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

std::string Url::href() const { return serialize_url(*this); }
std::string Url::href_without_fragment() const { return serialize_url(*this, true); }
std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
    if (!host) return {};
    if (!port) return host->text;
    return host->text + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host ? host->text : std::string(); }
std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }
std::string Url::pathname() const { return path; }
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::path_and_query() const {
    std::string out = path.empty() ? std::string("/") : path;
    if (query) {
        out += '?';
        out += *query;
    }
    return out;
}

Origin Url::origin() const {
    Origin o;
    const SchemeKind k = scheme_kind(scheme);
    if (scheme == "blob") {
        auto inner = parse_url(path);
        if (inner) {
            const SchemeKind ik = scheme_kind(inner->scheme);
            if (ik == SchemeKind::http || ik == SchemeKind::https) return inner->origin();
        }
        return o;
    }
    if (k == SchemeKind::other || k == SchemeKind::file || !host) return o;
    o.opaque = false;
    o.scheme = scheme;
    o.host = *host;
    o.port = port;
    return o;
}

UrlResult<Url> parse_url(std::string_view text) { return basic_parse(text, nullptr); }
UrlResult<Url> parse_url(std::string_view text, const Url& base) { return basic_parse(text, &base); }

UrlResult<Url> parse_url(std::string_view text, std::optional<std::string_view> base) {
    if (!base) return basic_parse(text, nullptr);
    auto b = basic_parse(*base, nullptr);
    if (!b) return b;
    return basic_parse(text, &*b);
}

UrlResult<Host> parse_host(std::string_view input, bool is_opaque) { return host_parse(input, is_opaque); }
std::string serialize_host(const Host& host) { return host.text; }

UrlResult<std::string> domain_to_ascii(std::string_view domain) {
    auto r = to_ascii(domain);
    if (r && r->empty()) return std::unexpected(err_empty_result);
    return r;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) { return default_port_of(scheme_kind(scheme)); }

void percent_encode(std::string_view bytes, PercentEncodeSet set, std::string& out) { encode_into(out, bytes, set); }

std::string percent_decode(std::string_view text) {
    std::string out;
    percent_decode_into(text, out);
    return out;
}

void form_urlencoded_byte_serialize(std::string_view bytes, std::string& out) {
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '+';
        } else if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            append_encoded_byte(out, c);
        }
    }
}

std::string form_urlencoded_byte_serialize(std::string_view bytes) {
    std::string out;
    form_urlencoded_byte_serialize(bytes, out);
    return out;
}

std::string form_urlencoded_serialize(std::span<const std::pair<std::string, std::string>> pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        form_urlencoded_byte_serialize(name, out);
        out += '=';
        form_urlencoded_byte_serialize(value, out);
    }
    return out;
}

}  // namespace kv::base
