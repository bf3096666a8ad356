#pragma once
// The JSON text reader: one grammar for two results. parse_json_value gives the generic parsed
// value (objects keyed in byte order, a repeated key keeps the last member); parse_json_document
// gives an ordered tree that keeps the text order of members, repeated keys and the position of
// every node, for readers that must report duplicates and line/column.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv::base {

// Arrays and objects nest at most this deep in any JSON text we read.
inline constexpr int json_max_depth = 128;

// A place in a text: line from 1, column in bytes from the start of that line.
struct TextPos {
    std::size_t line = 1;
    std::size_t column = 0;

    bool operator==(const TextPos&) const = default;
};

// " at line {} column {}" appended to a message.
std::string with_text_position(std::string_view message, TextPos pos);

enum class JsonKind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct TextMember;

// One value of a JSON text. `start` is the column of its first byte, `end` that of its last byte.
struct TextNode {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    std::uint64_t unsigned_integer = 0;
    std::int64_t signed_integer = 0;
    double floating = 0;
    std::string text;
    std::vector<TextNode> elements;
    std::vector<TextMember> members;  // in text order, repeated keys kept
    TextPos start;
    TextPos end;
};

struct TextMember {
    std::string key;
    TextPos key_end;
    TextNode value;
};

struct TextDocument {
    TextNode root;
    // Where something other than white space follows the top-level value.
    std::optional<TextPos> trailing;
};

// Whether a parsed value nests arrays and objects deeper than `limit`, counted the way the text
// reader counts a text: the outermost array or object is level 1. Walks without recursion.
bool json_nesting_exceeds(const nlohmann::json& value, int limit = json_max_depth);
bool json_nesting_exceeds(const nlohmann::ordered_json& value, int limit = json_max_depth);

// Parses one JSON value; the error text ends with the position.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);

// Parses the top-level value into an ordered tree. Trailing characters are not an error here:
// they are recorded so that a record reader can report its own errors first.
std::expected<TextDocument, std::string> parse_json_document(std::string_view text);

}  // namespace kv::base
