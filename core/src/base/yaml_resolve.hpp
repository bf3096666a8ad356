#pragma once
// The scalar resolver: what a plain scalar means (null, boolean, integer, floating-point number
// or text). Readers ask it how to type a plain scalar, and the writer asks it whether a text may
// be written plain.

#include <cstdint>
#include <string_view>

namespace kv::base {

enum class ScalarKind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, text };

struct ResolvedScalar {
    ScalarKind kind = ScalarKind::text;
    bool boolean = false;
    std::uint64_t u = 0;  // unsigned_integer
    std::int64_t i = 0;   // signed_integer (negative values only)
    double f = 0;         // floating
};

// Null: empty, ~, null, Null, NULL. Boolean: true, True, TRUE, false, False, FALSE. Integer:
// decimal digits with an optional sign and no leading zero, or 0x, 0o, 0b digits (a sign may
// precede the prefix). Digits with a leading zero are text. Floating: decimal and exponent forms
// that give a finite number (a decimal integer too large for 64 bits lands here), .inf, +.inf,
// -.inf, .nan and their capitalised and upper-case forms. Everything else is text.
ResolvedScalar resolve_plain(std::string_view text);

inline bool plain_is_text(std::string_view text) { return resolve_plain(text).kind == ScalarKind::text; }
inline bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

}  // namespace kv::base
