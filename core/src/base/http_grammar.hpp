#pragma once
// The pieces of HTTP's message grammar (RFC 9110) that requests, answers, cookies and scripts are
// checked against: token characters, tokens and field names, and the rules a field value is held
// to. Each rule of a value is named for its use; they differ on purpose.

#include <string_view>

namespace kv::base {

// tchar: a letter, a digit or one of !#$%&'*+-.^_`|~
constexpr bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more token characters: methods, media types and their parameter names, connection options.
constexpr bool is_token(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// A field (header) name is a token.
constexpr bool is_field_name(std::string_view text) noexcept { return is_token(text); }

// A field value as HTTP writes it: tab, space, visible ASCII and bytes from 0x80 up (obs-text);
// no other control byte and no DEL. What a request we build or a mock answer may carry.
constexpr bool is_field_value(std::string_view text) noexcept {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// A field value that is plain ASCII text: tab, space and visible ASCII only. Where a value is shown
// or read as text (the headers a send reports, a Connection list, a Set-Cookie line).
constexpr bool is_ascii_field_value(std::string_view text) noexcept {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// A value that stays on its one header line: any byte but CR and LF, which would end the line,
// and NUL, which would end the text libcurl is given. The transport's last check before a header
// goes out, and what a script may set; every other byte passes as it is.
constexpr bool fits_header_line(std::string_view text) noexcept {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace kv::base
