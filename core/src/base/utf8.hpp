#pragma once
// UTF-8: validation, lossy decoding and code-point iteration. The one set of rules that the text
// reader, the JSON reader and the YAML writer share: a sequence is valid when it is the shortest
// form of a scalar value (no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::base {

// The length of the valid sequence that starts at bytes[i] (1 to 4), or 0 when the bytes there
// are not valid UTF-8 (a missing continuation byte at the end included).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// The same, taking the bytes over: valid text comes back as it is, without a copy.
std::string lossy_utf8_in_place(std::string bytes);

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken, at least 1
};

// The code point that starts at bytes[i]; bytes that are not valid there give U+FFFD with
// length 1. Stepping by `length` visits every code point of a text.
CodePoint decode_utf8(std::string_view bytes, std::size_t i);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kv::base
