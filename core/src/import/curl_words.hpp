#pragma once
// The words of a pasted curl command: its text split as a shell splits it, then its option words
// as curl reads them, by its tables of options.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::import {

// The words of a command line as a shell would split them (POSIX quoting and the Windows command
// prompt's caret form); an open quote at the end fails "unterminated quote in curl command".
// An unquoted "#" that begins a word begins a comment to the end of its line. Only the first
// command counts: the words end at an unquoted ";", "&&", "||" or "|", or at a line that begins
// with "curl" after the first word; `more_commands`, when given, tells whether anything followed.
base::Result<std::vector<std::string>> split_curl_words(std::string_view text, bool* more_commands = nullptr);

// Short option clusters expanded: "-sSL" gives "-s", "-S", "-L"; "-XPOST" gives "-X", "POST".
std::vector<std::string> expand_option_words(std::vector<std::string> words);

// What curl's tables say of an option word ("-X", "--data", "--no-globoff"): that it takes the
// next word as its value, that it takes none (the --no- form of a long flag too), or that curl
// has no such option.
enum class CurlOption { value, flag, unknown };
CurlOption curl_option(std::string_view word);

}  // namespace kv::import
