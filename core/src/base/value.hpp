#pragma once
// The generic structured value of request and example bodies: null, boolean, unsigned, signed,
// float, text, sequence, mapping (keys of any kind, insertion order) and tagged value. The YAML
// layer and the JSON forms both convert to and from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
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

// A tagged value held behind a pointer. Tags are rare, and a tagged value held in place would
// make every value 16 bytes larger: a large document's tree is millions of small values
// (bench_import_openapi, 99 MB document: the parsed tree 316 MiB so, 252 MiB boxed). Copies are
// deep, as a value's are; a moved-from box is empty, as a moved-from Tagged has no value.
class TaggedBox {
public:
    TaggedBox(Tagged tagged) : tagged_(std::make_unique<Tagged>(std::move(tagged))) {}
    TaggedBox(const TaggedBox& other) : tagged_(std::make_unique<Tagged>(*other.tagged_)) {}
    TaggedBox(TaggedBox&&) noexcept = default;
    TaggedBox& operator=(const TaggedBox& other) {
        if (this != &other) tagged_ = std::make_unique<Tagged>(*other.tagged_);
        return *this;
    }
    TaggedBox& operator=(TaggedBox&&) noexcept = default;

    const Tagged& operator*() const { return *tagged_; }
    Tagged& operator*() { return *tagged_; }
    const Tagged* operator->() const { return tagged_.get(); }
    Tagged* operator->() { return tagged_.get(); }

    bool operator==(const TaggedBox& other) const { return *tagged_ == *other.tagged_; }

private:
    std::unique_ptr<Tagged> tagged_;
};

struct Value {
    using Null = std::monostate;
    template <class T> using Stored = std::conditional_t<std::is_same_v<T, Tagged>, TaggedBox, T>;
    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, ValueList, ValueMap, TaggedBox> v;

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
    Value(Tagged t) : v(TaggedBox(std::move(t))) {}

    bool is_null() const { return std::holds_alternative<Null>(v); }
    // Tagged stands for its box: is<Tagged>() and as<Tagged>() reach the tagged value itself.
    template <class T> bool is() const { return std::holds_alternative<Stored<T>>(v); }
    template <class T> const T& as() const {
        if constexpr (std::is_same_v<T, Tagged>) return *std::get<TaggedBox>(v);
        else return std::get<T>(v);
    }
    template <class T> T& as() {
        if constexpr (std::is_same_v<T, Tagged>) return *std::get<TaggedBox>(v);
        else return std::get<T>(v);
    }

    // Structural equality: same kinds and contents, mappings in the same order.
    bool operator==(const Value& other) const = default;
};

// A value is its largest kind held in place (a text) and the index of its kind; a new kind held in
// place that is larger than a text would grow every value of every tree.
static_assert(sizeof(Value) <= sizeof(std::string) + sizeof(void*));

inline bool Tagged::operator==(const Tagged& other) const {
    return tag == other.tag && *value == *other.value;
}

}  // namespace kv::base
