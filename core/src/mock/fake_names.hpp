#pragma once
// The lists that the templates' fake e-mail addresses and person names draw from: given names
// (ASCII letters, capitalised, alphabetical), family names (seven with a quote mark), filler
// words (some repeated, so drawn more often) and free public mail domains.

#include <array>
#include <string_view>

namespace kv::mock {

extern const std::array<std::string_view, 3007> fake_first_names;
extern const std::array<std::string_view, 474> fake_last_names;
extern const std::array<std::string_view, 249> fake_words;
extern const std::array<std::string_view, 3> fake_mail_domains;

}  // namespace kv::mock
