#pragma once
// Captures: values read from a response into variables. A request's capture map names, for each
// variable, a source: "header:NAME" (the first response header of that name, ASCII letters
// compared without case) or a small JSON path into the body ("$", ".key", "[index]"). Nothing
// fails: a source that finds nothing gives a null value. The back end stores nothing itself.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_write.hpp"
#include "base/record.hpp"
#include "base/value.hpp"
#include "model/string_map.hpp"

namespace kv::vars {

// One applied capture: the map's key and its source exactly as written, and what it found.
struct CapturedValue {
    std::string name;
    std::string source;
    std::optional<std::string> value;

    bool operator==(const CapturedValue&) const = default;
};

using HeaderPair = std::pair<std::string, std::string>;

// One CapturedValue per capture, in the map's (name) order. The body is parsed as JSON once; a
// body that is not one JSON value makes every path source null while header sources still work.
std::vector<CapturedValue> apply_captures(const model::StringMap& captures, std::span<const HeaderPair> headers,
                                          std::string_view body);

// What one trimmed source finds, given the headers in the order received and the parsed body
// (null when it did not parse). A string is given unquoted, every other JSON value as its compact
// text.
std::optional<std::string> capture_value(std::string_view source, std::span<const HeaderPair> headers,
                                         const base::Value* body);

// The member "captured" of a send's reply: the list in order.
void write_captured_field_json(base::JsonWriter& w, const std::vector<CapturedValue>& captured);

}  // namespace kv::vars

template <>
struct kv::base::Record<kv::vars::CapturedValue> {
    using R = kv::vars::CapturedValue;
    static constexpr std::string_view name = "CapturedValue";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("source", &R::source),
        defaulted_field("value", &R::value));
};

namespace kv::vars {
KV_DECLARE_JSON_FORMS(CapturedValue);
}  // namespace kv::vars
