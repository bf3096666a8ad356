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
// An unquoted "#" that begins a word begins a comment to the end of its line. Only the first
// command counts: the words end at an unquoted ";", "&&", "||" or "|", or at a line that begins
// with "curl" after the first word; `more_commands`, when given, tells whether anything followed.
base::Result<std::vector<std::string>> split_curl_words(std::string_view text, bool* more_commands = nullptr);

// Short option clusters expanded: "-sSL" gives "-s", "-S", "-L"; "-XPOST" gives "-X", "POST".
std::vector<std::string> expand_option_words(std::vector<std::string> words);

}  // namespace kv::import
