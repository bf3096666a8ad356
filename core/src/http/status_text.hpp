#pragma once
// The standard reason phrases of HTTP status codes (the IANA registry).

#include <string>
#include <string_view>

namespace kv::http {

// The reason phrase of a status code, or nothing for a code without one.
std::string_view reason_phrase(int status);
// "{three digits} {reason phrase}", with "<unknown status code>" for a code without a phrase.
std::string status_line_text(int status);

}  // namespace kv::http
