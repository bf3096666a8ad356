#pragma once
// The framing between the program and a script-host process, shared by both sides. A message is
// a series of fields; each field is its byte length in decimal, a line feed, then the bytes. A
// run request is six fields, the pieces of the run's whole source in order: the input (the JSON
// text the input line holds as a string, bound by the host as that line would bind it), the
// prelude, the rest of the source before the user's script, the script, the source after it, and
// the response body handed over apart: empty, or "{bytes} {line breaks}" when a sealed memory file
// holding the body's text (valid UTF-8) comes with the request's first bytes over the host's Unix
// socket; the input then holds null for the body. A reply is two fields: the kind ("completion",
// "error", or "stopped" when the program stopped the run) and the text. Header-only and free of engine headers, so that
// the host executable can include it without linking the core library.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kv::script {

inline constexpr std::string_view reply_completion = "completion";
inline constexpr std::string_view reply_error = "error";
inline constexpr std::string_view reply_stopped = "stopped";

// Appends one field to a message being built.
inline void append_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += '\n';
    out += field;
}

// Reads one field from a stream; nullopt at end of input or on a malformed length line. Lengths
// beyond 1 GiB are refused rather than allocated.
inline std::optional<std::string> read_field(std::FILE* in) {
    std::size_t length = 0;
    int digits = 0;
    for (;;) {
        int c = std::fgetc(in);
        if (c == EOF) return std::nullopt;
        if (c == '\n') break;
        if (c < '0' || c > '9' || ++digits > 10) return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits == 0 || length > (std::size_t{1} << 30)) return std::nullopt;
    std::string field(length, '\0');
    if (length > 0 && std::fread(field.data(), 1, length, in) != length) return std::nullopt;
    return field;
}

}  // namespace kv::script
