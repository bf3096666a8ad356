#pragma once
// Small text helpers shared by every area.

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace kv::base {

// Trims Unicode white space (the White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace kv::base
