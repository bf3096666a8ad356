#pragma once
// The generic structured value of request and example bodies: null, boolean, unsigned, signed,
// float, text, sequence, mapping (keys of any kind, insertion order) and tagged value. The YAML
// layer and the JSON forms both convert to and from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kv::base {

struct Value;

// The readers of outside input never build a value nested deeper than their own limits allow
// (128 levels of JSON, 128 collections of YAML with one tag per node, so at most 257 levels of
// lists, mappings and tags). Functions that recurse over a value refuse one nested deeper than
// this, so that a value built some other way cannot exhaust the stack.
inline constexpr std::size_t value_max_nesting = 1024;

using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;

// A value with a YAML tag (for example "!include x"); the tag is kept without its "!".
struct Tagged {
    std::string tag;
    std::shared_ptr<const Value> value;  // never null; shared because values are immutable once built

    bool operator==(const Tagged& other) const;
};

struct Value {
    using Null = std::monostate;
    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, ValueList, ValueMap, Tagged> v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(b) {}
    Value(std::uint64_t n) : v(n) {}
    Value(std::int64_t n) : v(n) {}
    Value(int n) { if (n < 0) v = static_cast<std::int64_t>(n); else v = static_cast<std::uint64_t>(n); }
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(ValueList l) : v(std::move(l)) {}
    Value(ValueMap m) : v(std::move(m)) {}
    Value(Tagged t) : v(std::move(t)) {}

    bool is_null() const { return std::holds_alternative<Null>(v); }
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }
    template <class T> T& as() { return std::get<T>(v); }

    // Structural equality: same kinds and contents, mappings in the same order.
    bool operator==(const Value& other) const = default;
};

inline bool Tagged::operator==(const Tagged& other) const {
    return tag == other.tag && *value == *other.value;
}

}  // namespace kv::base
