#pragma once
// The standard reason phrases of HTTP status codes, from reason_phrases.json beside this file
// (the IANA registry with the names of RFC 9110), the one table that the page's bundle takes too.

#include <string>
#include <string_view>

namespace kv::http {

// The reason phrase of a status code, or nothing for a code without one.
std::string_view reason_phrase(int status);
// "{three digits} {reason phrase}", with "<unknown status code>" for a code without a phrase.
std::string status_line_text(int status);

}  // namespace kv::http
