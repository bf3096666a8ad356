#pragma once
// The JSON writer: a streaming builder whose record writers fix their own key orders and
// omissions, in two forms: compact (no white space at all) and two-space indented (files).
//
// Writing a record: define `void write_json(kv::base::JsonWriter&, const Rec&)` in the record's
// namespace (found by argument-dependent lookup), then `w.member("key", value)` works for it and
// for lists, optionals and maps of it.
//
//     void write_json(base::JsonWriter& w, const TlsProfile& p) {
//         w.begin_object();
//         w.member("domain", p.domain);
//         if (p.root_ca_path) w.member("rootCaPath", *p.root_ca_path);
//         w.end_object();
//     }

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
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

    template <class T>
    JsonWriter& value(const T& v);
    template <class T>
    JsonWriter& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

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
template <JsonEnumType E>
void write_json(JsonWriter& w, E e) {
    w.string(json_enum_name(e));
}
// The structured value; mapping keys as value_key_text gives them.
void write_json(JsonWriter& w, const Value& v);
// A generic parsed value, objects in their key order.
void write_json(JsonWriter& w, const nlohmann::json& v);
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

}  // namespace kv::base
