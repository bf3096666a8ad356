#pragma once
// The JSON writer: a streaming builder whose record writers fix their own key orders and
// omissions, in two forms: compact (no white space at all) and two-space indented (files).
//
// Records, enumerations and variants declared in base/record.hpp are written by their
// declaration: a record's keys in declared order, each left out as its field declares.
// Other types define `void write_json(kv::base::JsonWriter&, const T&)` in their namespace (found
// by argument-dependent lookup); then `w.member("key", value)` works for them and for lists,
// optionals and maps of them.

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/record.hpp"
#include "base/value.hpp"

namespace kv::base {

enum class JsonStyle : std::uint8_t { compact, pretty };

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The key of the next member of the open object.
    JsonWriter& key(std::string_view k);

    JsonWriter& null();
    JsonWriter& boolean(bool b);
    JsonWriter& number(std::uint64_t n);
    JsonWriter& number(std::int64_t n);
    // Shortest form that reads back, a whole float with ".0"; not finite: null.
    JsonWriter& number(double d);
    JsonWriter& string(std::string_view s);
    // A value given as its JSON text, written as it is: a text these forms wrote before (a large
    // response body's string form, escaped once for several documents).
    JsonWriter& json_text(std::string_view text);

    template <class T>
    JsonWriter& value(const T& v);
    template <class T>
    JsonWriter& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    // The length of the text written so far.
    std::size_t size() const { return out_.size(); }

    // Marks the write as failed; the first message is kept and finish() returns it.
    void fail(std::string message);
    bool failed() const { return error_.has_value(); }

    // The text written, or the first failure.
    std::expected<std::string, std::string> finish() &&;

private:
    struct Frame {
        bool object;
        std::size_t count;
    };
    JsonStyle style_;
    std::string out_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
    std::optional<std::string> error_;

    void before_value();
    void close();
    void new_line(std::size_t level);
};

// Appends `s` as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);

// Writers of the value forms. Records add their own overloads in their namespaces.
inline void write_json(JsonWriter& w, std::string_view s) { w.string(s); }
inline void write_json(JsonWriter& w, const std::string& s) { w.string(s); }
inline void write_json(JsonWriter& w, const char* s) { w.string(s); }
inline void write_json(JsonWriter& w, bool b) { w.boolean(b); }
inline void write_json(JsonWriter& w, double d) { w.number(d); }
template <std::integral I>
    requires(!std::same_as<I, bool>)
void write_json(JsonWriter& w, I n) {
    if constexpr (std::is_signed_v<I>) w.number(static_cast<std::int64_t>(n));
    else w.number(static_cast<std::uint64_t>(n));
}
template <EnumType E>
void write_json(JsonWriter& w, E e) {
    w.string(enum_name(e));
}
// The structured value; mapping keys as value_key_text gives them.
void write_json(JsonWriter& w, const Value& v);
// The structured value with mapping keys as scalar_key_text gives them: a key it refuses fails
// the write with its reason.
void write_json_scalar_keys(JsonWriter& w, const Value& v);
// A generic parsed value, objects in their key order.
void write_json(JsonWriter& w, const nlohmann::json& v);
// An ordered parsed value, objects in the order of their members.
void write_json(JsonWriter& w, const nlohmann::ordered_json& v);
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v);
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v);
template <class T, class Compare>
void write_json(JsonWriter& w, const std::map<std::string, T, Compare>& v);

template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
    if (v) w.value(*v);
    else w.null();
}
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) w.value(e);
    w.end_array();
}
template <class T, class Compare>
void write_json(JsonWriter& w, const std::map<std::string, T, Compare>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) w.member(k, e);
    w.end_object();
}

// ---- declared forms -------------------------------------------------------------------------

template <RecordType R>
void write_record_members_json(JsonWriter& w, const R& record);

// The tag, then the alternative's fields, into the object open in `w`.
template <TaggedType V>
void write_tagged_members_json(JsonWriter& w, const V& value) {
    w.key(TaggedVariant<V>::tag);
    w.string(TaggedVariant<V>::variants[value.index()]);
    std::visit([&w](const auto& alt) { write_record_members_json(w, alt); }, value);
}

template <RecordType R>
void write_record_members_json(JsonWriter& w, const R& record) {
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                if (f.rule == FieldRule::flattened) {
                    if constexpr (TaggedType<M>) write_tagged_members_json(w, record.*(f.member));
                    return;
                }
                if (f.omitted(record)) return;
                w.member(f.key, record.*(f.member));
            };
            (one(field), ...);
        },
        Record<R>::fields);
}

// The value by its declaration: a record as an object, a tagged variant as an object that starts
// with its tag, an untagged variant as its alternative.
template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
void write_declared_json(JsonWriter& w, const T& value) {
    if constexpr (RecordType<T>) {
        w.begin_object();
        write_record_members_json(w, value);
        w.end_object();
    } else if constexpr (TaggedType<T>) {
        w.begin_object();
        write_tagged_members_json(w, value);
        w.end_object();
    } else {
        std::visit([&w](const auto& alt) { w.value(alt); }, value);
    }
}

template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
void write_json(JsonWriter& w, const T& value) {
    write_declared_json(w, value);
}

// Pins a declared type's JSON reader and writer into one unit: the declarations go in its
// header, in the namespace of the type (or of its alternatives), the definitions in its .cpp.
#define KV_DECLARE_JSON_FORMS(T)                                                                      \
    ::kv::base::ReadResult<T> read_json_form(const ::kv::base::NodeView& v, std::type_identity<T>); \
    void write_json(::kv::base::JsonWriter& w, const T& value)
#define KV_DEFINE_JSON_FORMS(T)                                                                        \
    ::kv::base::ReadResult<T> read_json_form(const ::kv::base::NodeView& v, std::type_identity<T>) { \
        return ::kv::base::read_declared<T>(v);                                                       \
    }                                                                                                \
    void write_json(::kv::base::JsonWriter& w, const T& value) { ::kv::base::write_declared_json(w, value); }

template <class T>
JsonWriter& JsonWriter::value(const T& v) {
    write_json(*this, v);
    return *this;
}

// The whole text of one value in the given form.
template <class T>
std::expected<std::string, std::string> to_json_text(const T& v, JsonStyle style = JsonStyle::compact) {
    JsonWriter w(style);
    w.value(v);
    return std::move(w).finish();
}

// The text under which a structured-value mapping key is written: a text as it is, a boolean, an
// integer or a finite float as its text ("true", "7", "2.0"); any other key (null, a sequence, a
// mapping, a tagged value, a float that is not finite) as its YAML text without trailing white
// space ("null", "- 1\n- 2", "!t x", ".nan"), so that a body read from a collection file can
// always be written.
std::string value_key_text(const Value& key);

// The same text for a text, a boolean, an integer or a finite float key; any other key is refused
// ("float key must be finite (got NaN or +/-inf)", "key must be a string").
std::expected<std::string, std::string> scalar_key_text(const Value& key);

}  // namespace kv::base
