#pragma once
// Small text helpers shared by every area.

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace kv::base {

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);
bool is_blank(std::string_view text);

// A-Z as a-z; every other byte as it is (protocol names, header names, hosts).
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with A-Z as a-z.
std::string ascii_lower(std::string_view text);
// Whether two texts are equal when A-Z and a-z count as the same letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace kv::base
