#pragma once
// The cURL command importer: a pasted curl command line to one request per URL and segment.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::import {

struct ImportedCollection;

// The command's text to a collection named "curl-import"; every failure is "import_error".
base::Result<ImportedCollection> import_curl(std::string_view text);

// The words of a command line as a shell would split them (POSIX quoting and the Windows command
// prompt's caret form); an open quote at the end fails "unterminated quote in curl command".
base::Result<std::vector<std::string>> split_curl_words(std::string_view text);

// Short option clusters expanded: "-sSL" gives "-s", "-S", "-L"; "-XPOST" gives "-X", "POST".
std::vector<std::string> expand_option_words(std::vector<std::string> words);

}  // namespace kv::import
