#include "mock/fake_names.hpp"

// The lists live in data files beside this one, one entry per line.

namespace kv::mock {

const std::array<std::string_view, 3007> fake_first_names{{
#include "mock/fake_given_names.inc"
}};

const std::array<std::string_view, 474> fake_last_names{{
#include "mock/fake_family_names.inc"
}};

const std::array<std::string_view, 249> fake_words{{
#include "mock/fake_filler_words.inc"
}};

const std::array<std::string_view, 3> fake_mail_domains{{"gmail.com", "yahoo.com", "hotmail.com"}};

}  // namespace kv::mock
