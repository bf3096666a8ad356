#pragma once
// Small text helpers shared by every area.

#include <string>
#include <string_view>

namespace kv::base {

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace kv::base
