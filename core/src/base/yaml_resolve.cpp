/*
 * Works out the kind of a plain scalar from its characters alone, trying null, boolean, integer
 * and floating point in that order and falling back to text. resolve_plain drives the order;
 * parse_int and parse_float write their result only when they accept the text, so a refused
 * attempt leaves nothing behind. An integer too large for 64 bits is handed on to the
 * floating-point attempt.
 */
#include "base/yaml_resolve.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kv::base {

namespace {

// Letters count as 10 to 15 whatever the radix, so the comparison with the radix is what refuses
// "a" in decimal or "9" in octal. Empty input is refused, which makes a lone sign no integer.
bool all_digits(std::string_view s, int radix) {
    if (s.empty()) return false;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= radix) return false;
    }
    return true;
}

// Integer forms; false when the text is no integer or the value does not fit.
enum class IntParse { no, yes, overflow };

// The sign is taken off before the prefix is looked at, so "-0x1F" reads 31 in radix 16 and gives
// -31.
IntParse parse_int(std::string_view s, ResolvedScalar& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int radix = 10;
    // At least one character must follow the prefix: a bare "0x" drops to the next branch and is
    // no integer.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return IntParse::no;  // leading zero: text
    }
    if (!all_digits(s, radix)) return IntParse::no;
    std::uint64_t v = 0;
    // The characters are already known to be digits of this radix, so a failure here can only mean
    // the value is out of range.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, radix);
    if (ec != std::errc{} || p != s.data() + s.size()) return IntParse::overflow;
    if (!negative) {
        out.kind = ScalarKind::unsigned_integer;
        out.u = v;
        return IntParse::yes;
    }
    // "-0" becomes unsigned zero, which keeps signed_integer for negative values only.
    if (v == 0) {
        out.kind = ScalarKind::unsigned_integer;
        out.u = 0;
        return IntParse::yes;
    }
    // The magnitude may be one more than the largest int64, so -9223372036854775808 still fits.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return IntParse::overflow;
    out.kind = ScalarKind::signed_integer;
    // Subtracting as unsigned avoids negating the smallest int64, which would overflow.
    out.i = static_cast<std::int64_t>(0 - v);
    return IntParse::yes;
}

// The form is checked by hand first because from_chars also takes words such as "inf" and "nan"
// and refuses a leading plus.
bool parse_float(std::string_view s, ResolvedScalar& out) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        out.kind = ScalarKind::floating;
        out.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // Compared with the sign still in place, so "-.nan" stays text while "-.inf" is a number.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        out.kind = ScalarKind::floating;
        out.f = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // [digits] [. [digits]] [(e|E) [sign] digits], with at least one mantissa digit.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != body.size()) return false;
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // "1e400" has a valid form but no finite value, so it is refused and ends as text.
    if (ec != std::errc{} || p != body.data() + body.size() || !std::isfinite(v)) return false;
    out.kind = ScalarKind::floating;
    out.f = negative ? -v : v;
    return true;
}

}  // namespace

ResolvedScalar resolve_plain(std::string_view text) {
    ResolvedScalar out;
    // Empty text counts as null and returns here, which is why reading text[0] below is valid.
    if (is_null_text(text)) {
        out.kind = ScalarKind::null;
        return out;
    }
    // Only texts that begin like a YAML number or keyword can resolve to anything but text.
    const char c = text[0];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 't' || c == 'T' || c == 'f' || c == 'F')) {
        return out;
    }
    if (text == "true" || text == "True" || text == "TRUE") {
        out.kind = ScalarKind::boolean;
        out.boolean = true;
        return out;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        out.kind = ScalarKind::boolean;
        return out;
    }
    const IntParse ip = parse_int(text, out);
    if (ip == IntParse::yes) return out;
    std::string_view unsigned_part = text;
    if (unsigned_part[0] == '+' || unsigned_part[0] == '-') unsigned_part.remove_prefix(1);
    // Must come before parse_float, which would read "007" as 7. "0.5" is not all digits and goes
    // on to become a number.
    if (unsigned_part.size() > 1 && unsigned_part[0] == '0' && all_digits(unsigned_part.substr(1), 10)) {
        return out;  // digits with a leading zero stay text
    }
    ResolvedScalar f;
    if (parse_float(text, f)) return f;
    out = ResolvedScalar{};
    return out;
}

}  // namespace kv::base
