/*
 * Error texts are built in two stages: a description turns the offending value into a phrase such
 * as "integer `5`", and a message template places that phrase after the kind of failure and before
 * what was expected. The functions keep no state and return new strings. The templates insert
 * their arguments as given, so escaping happens only where a string value is described. The two
 * alias limit messages and the test that recognises them depend on one shared prefix.
 */
#include "base/read_messages.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace kv::base {

std::string describe_null(Dialect dialect) { return dialect == Dialect::json ? "null" : "unit value"; }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string shortest_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision argument, to_chars writes the shortest text that reads back to the same
    // double, at most 24 characters, so the buffer cannot overflow and ec needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    // 5.0 is written as "5" and becomes "5.0", while "1e+30" already shows an exponent and stays
    // as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string describe_float(double value) { return fmt::format("floating point `{}`", shortest_float(value)); }

std::string describe_string(std::string_view value) {
    std::string out = "string \"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
    // characters; UTF-8 sequences pass through unchanged.
    for (unsigned char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string msg_invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string msg_invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string msg_missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string msg_duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string msg_invalid_length_struct(std::size_t given, std::string_view record, std::size_t fields) {
    // The plural follows the expected field count, not the given one.
    return fmt::format("invalid length {}, expected struct {} with {} element{}", given, record, fields,
                       fields == 1 ? "" : "s");
}

std::string msg_fewer_elements(std::size_t given) {
    return fmt::format("invalid length {}, expected fewer elements in array", given);
}

std::string expected_variant_list(std::span<const std::string_view> variants) {
    if (variants.empty()) return "no variants";
    if (variants.size() == 1) return fmt::format("`{}`", variants[0]);
    if (variants.size() == 2) return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", variants[i]);
    }
    return out;
}

std::string msg_unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return fmt::format("unknown variant `{}`, expected {}", name, expected_variant_list(variants));
}

namespace {
// Changing this wording keeps the recognition working as long as both limit messages still begin
// with it.
constexpr std::string_view alias_limit_prefix = "aliases expand past ";
}

std::string msg_alias_nodes_limit(std::uint64_t nodes) { return fmt::format("{}{} nodes", alias_limit_prefix, nodes); }

std::string msg_alias_bytes_limit(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // 3145728 gives "3 MiB", but 1572864 is one and a half MiB and is printed in bytes rather than
    // rounded.
    if (bytes % mib == 0) return fmt::format("{}{} MiB of text", alias_limit_prefix, bytes / mib);
    return fmt::format("{}{} bytes of text", alias_limit_prefix, bytes);
}

bool is_alias_limit_message(std::string_view message) { return message.starts_with(alias_limit_prefix); }

std::string msg_duplicate_entry(std::string_view key_description) {
    // The key arrives already described, so no backticks are added.
    return fmt::format("duplicate entry with key {}", key_description);
}

std::string msg_untagged(std::string_view enum_name) {
    return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}

}  // namespace kv::base
