#pragma once
// curl's URL globbing: the addresses one URL of a command stands for.

#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv::import {

// The addresses a URL stands for as curl expands its globbing pattern: "{a,b}" gives one address
// per text of the set, "[1-3]" and "[a-c]" one per step of the range, several patterns every
// combination, left to right; "[]", an IPv6 address in brackets and a bracket or brace escaped
// with a backslash are kept as they are. A pattern curl refuses, and a URL that stands for more
// than 100 addresses, fail with "import_error" and the reason.
base::Result<std::vector<std::string>> expand_url_glob(const std::string& url);

}  // namespace kv::import
