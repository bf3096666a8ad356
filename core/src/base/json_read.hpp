#pragma once
// Record readers over JSON. One declaration of a record's fields serves two sources: a parsed
// nlohmann value (members visited in byte order of their keys, no positions) and JSON text read
// straight from bytes (members in text order, repeated keys refused, every error ending with
// " at line {} column {}"). A parsed value may be an ordered one (nlohmann::ordered_json, as the
// command arguments are): its records are read as any parsed value's, and the structured values
// inside it keep the order in which the sender wrote their members.
//
// The forms read are declared once, in base/record.hpp: Record<T> (records, by key from an object
// or by position from an array), Enum<E> (unit enumerations), TaggedVariant<V> (internally tagged
// variants) and UntaggedVariant<V> (variants tried in order); any other form specialises JsonReader<T>
// itself.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_text.hpp"
#include "base/read_messages.hpp"
#include "base/record.hpp"
#include "base/value.hpp"

namespace kv::base {

// A reader's failure: the message and, for text, where reading stopped.
struct ReadError {
    std::string message;
    std::optional<TextPos> pos;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct MemberRef;

// A read-only look at one JSON value: an nlohmann value, a node of a text tree, or an object made
// of members set aside from another object. Views are cheap to copy and borrow what they show.
//
// Content mode: values handed on after the whole value was taken in (the members set aside by a
// tagged or flattened reader, the tries of an untagged enumeration). In that mode a unit variant
// also takes an empty object, a tag also takes a variant index, an over-long array says how many
// elements it expected, and text errors are placed at the end of the value that was taken in.
class NodeView {
public:
    static NodeView of(const nlohmann::json& value);
    static NodeView of(const nlohmann::ordered_json& value);
    static NodeView of(const TextNode& node);
    // An object of the given members, in content mode, placed like `origin`.
    static NodeView of_members(const std::vector<MemberRef>& members, const NodeView& origin);

    JsonKind kind() const;
    bool is(JsonKind k) const { return kind() == k; }
    bool as_bool() const;
    std::uint64_t as_u64() const;
    std::int64_t as_i64() const;
    double as_double() const;
    std::string_view as_string() const;

    // Arrays.
    std::size_t size() const;
    NodeView element(std::size_t index) const;
    // Objects: the members in visiting order (byte order of keys for parsed values, text order
    // for text).
    std::vector<MemberRef> members() const;
    // Objects: the members in the order their source holds them: as written for text and for an
    // ordered value, byte order of keys for an nlohmann::json (which keeps no other).
    std::vector<MemberRef> members_as_given() const;

    bool from_text() const { return source_ == Source::text || (source_ == Source::members && pin_.has_value()); }
    bool content() const { return content_; }
    NodeView as_content() const;

    // The value as reader messages describe it ("null", "integer `5`", "map", ...).
    std::string describe() const;

    // An error about this value.
    ReadError error(std::string message) const;
    // An error found after this value was read through (missing fields, short arrays).
    ReadError error_at_end(std::string message) const;
    // An error placed where this value begins (the first extra element of an array).
    ReadError error_at_start(std::string message) const;
    // An error about a member's key (a repeated key).
    ReadError error_at_key(const MemberRef& member, std::string message) const;

private:
    enum class Source : std::uint8_t { json, ordered, text, members };
    const void* ptr_ = nullptr;
    Source source_ = Source::json;
    bool content_ = false;
    std::optional<TextPos> pin_;

    const nlohmann::json& json() const { return *static_cast<const nlohmann::json*>(ptr_); }
    const nlohmann::ordered_json& ordered() const { return *static_cast<const nlohmann::ordered_json*>(ptr_); }
    const TextNode& node() const { return *static_cast<const TextNode*>(ptr_); }
    const std::vector<MemberRef>& member_list() const { return *static_cast<const std::vector<MemberRef>*>(ptr_); }
    NodeView child(const void* p, Source s) const;
    std::optional<TextPos> place(bool at_end) const;
};

struct MemberRef {
    std::string_view key;
    NodeView value;
    std::optional<TextPos> key_end;
};

template <class T>
struct JsonReader;

template <class T>
ReadResult<T> read_node(const NodeView& v) {
    return JsonReader<T>::read(v);
}

// ---- primitive forms -----------------------------------------------------------------------

template <>
struct JsonReader<std::string> {
    static ReadResult<std::string> read(const NodeView& v);
};
template <>
struct JsonReader<bool> {
    static ReadResult<bool> read(const NodeView& v);
};
// Structured value: any JSON value.
template <>
struct JsonReader<Value> {
    static ReadResult<Value> read(const NodeView& v);
};

// An integer within 0..max; "u8", "u16", "u32", "u64" name the form in messages.
ReadResult<std::uint64_t> read_unsigned(const NodeView& v, std::uint64_t max, std::string_view form);

template <class N>
ReadResult<N> read_unsigned_as(const NodeView& v, std::string_view form) {
    auto r = read_unsigned(v, std::numeric_limits<N>::max(), form);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<N>(*r);
}

template <>
struct JsonReader<std::uint8_t> {
    static ReadResult<std::uint8_t> read(const NodeView& v) {
        return read_unsigned_as<std::uint8_t>(v, "u8");
    }
};
template <>
struct JsonReader<std::uint16_t> {
    static ReadResult<std::uint16_t> read(const NodeView& v) {
        return read_unsigned_as<std::uint16_t>(v, "u16");
    }
};
template <>
struct JsonReader<std::uint32_t> {
    static ReadResult<std::uint32_t> read(const NodeView& v) {
        return read_unsigned_as<std::uint32_t>(v, "u32");
    }
};
template <>
struct JsonReader<std::uint64_t> {
    static ReadResult<std::uint64_t> read(const NodeView& v) {
        return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    }
};

// Optional X: null is absent (a missing key is the record's business).
template <class T>
struct JsonReader<std::optional<T>> {
    static ReadResult<std::optional<T>> read(const NodeView& v) {
        if (v.is(JsonKind::null)) return std::optional<T>();
        auto r = read_node<T>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};

// List of X: an array, elements in order; the first bad element ends the read.
template <class T>
struct JsonReader<std::vector<T>> {
    static ReadResult<std::vector<T>> read(const NodeView& v) {
        if (!v.is(JsonKind::array)) return std::unexpected(v.error(msg_invalid_type(v.describe(), "a sequence")));
        std::vector<T> out;
        std::size_t n = v.size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto r = read_node<T>(v.element(i));
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// Map of text to X (any key ordering): an object; a repeated key keeps the last value.
template <class T, class Compare>
struct JsonReader<std::map<std::string, T, Compare>> {
    static ReadResult<std::map<std::string, T, Compare>> read(const NodeView& v) {
        if (!v.is(JsonKind::object)) return std::unexpected(v.error(msg_invalid_type(v.describe(), "a map")));
        std::map<std::string, T, Compare> out;
        for (const MemberRef& m : v.members()) {
            auto r = read_node<T>(m.value);
            if (!r) return std::unexpected(std::move(r.error()));
            out.insert_or_assign(std::string(m.key), std::move(*r));
        }
        return out;
    }
};

// ---- records -------------------------------------------------------------------------------

// Records are declared once as Record<T> (base/record.hpp). A record whose header pins its reader
// into the record's own unit declares (by KV_DECLARE_JSON_FORMS, found by argument-dependent
// lookup) `ReadResult<T> read_json_form(const NodeView&, std::type_identity<T>)`.
template <class T>
concept PinnedJsonReader = requires(const NodeView& v) {
    { read_json_form(v, std::type_identity<T>{}) } -> std::same_as<ReadResult<T>>;
};

namespace json_detail {

using record_detail::field_count;
using record_detail::visit_at;

template <class R, class Field>
std::optional<ReadError> read_field_into(R& record, const Field& field, const NodeView& v) {
    using M = typename Field::member_type;
    auto r = read_node<M>(v);
    if (!r) return std::move(r.error());
    record.*(field.member) = std::move(*r);
    return std::nullopt;
}

inline constexpr std::size_t no_field = static_cast<std::size_t>(-1);

template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& keys, const std::array<FieldRule, N>& rules,
                     std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rules[i] != FieldRule::flattened && keys[i] == key) return i;
    }
    return no_field;
}

// "invalid length {}, expected {} elements in sequence" with "1 element" for one.
std::string msg_elements_in_sequence(std::size_t given, std::size_t fields);

}  // namespace json_detail

// Reads fields by position from the elements of `v` that start at `offset`; `record_name` is the
// name that a short array names ("TlsProfile", "variant Auth::Basic").
template <class R>
ReadResult<R> read_record_positional(const NodeView& v, std::size_t offset, std::string_view record_name) {
    constexpr auto& fields = Record<R>::fields;
    constexpr std::size_t n = json_detail::field_count<decltype(fields)>;
    constexpr auto rules = record_detail::record_rules<R>();
    R record{};
    std::size_t given = v.size() - offset;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < given) {
            std::optional<ReadError> err;
            json_detail::visit_at(fields, i, [&](const auto& f) { err = json_detail::read_field_into(record, f, v.element(offset + i)); });
            if (err) return std::unexpected(std::move(*err));
        } else if (rules[i] != FieldRule::defaulted) {
            return std::unexpected(v.error_at_end(msg_invalid_length_struct(i, record_name, n)));
        }
    }
    if (given > n) {
        if (v.content()) return std::unexpected(v.error(json_detail::msg_elements_in_sequence(given, n)));
        if (v.from_text()) return std::unexpected(v.element(offset + n).error_at_start(msg_trailing_characters()));
        return std::unexpected(v.error(msg_fewer_elements(given)));
    }
    return record;
}

// Reads fields by key from an object. Members that name no field are skipped, or handed to the
// flattened field; after the walk the missing fields are judged in declared order.
template <class R>
ReadResult<R> read_record_members(const NodeView& v) {
    constexpr auto& fields = Record<R>::fields;
    constexpr std::size_t n = json_detail::field_count<decltype(fields)>;
    constexpr auto keys = record_detail::record_keys<R>();
    constexpr auto rules = record_detail::record_rules<R>();
    constexpr bool has_flattened = record_detail::has_flattened<R>();
    R record{};
    std::array<bool, n> seen{};
    std::vector<MemberRef> rest;
    for (const MemberRef& m : v.members()) {
        std::size_t i = json_detail::find_key(keys, rules, m.key);
        if (i == json_detail::no_field) {
            if (has_flattened) rest.push_back(m);
            continue;
        }
        if (seen[i]) return std::unexpected(v.error_at_key(m, msg_duplicate_field(m.key)));
        seen[i] = true;
        std::optional<ReadError> err;
        json_detail::visit_at(fields, i, [&](const auto& f) { err = json_detail::read_field_into(record, f, m.value); });
        if (err) return std::unexpected(std::move(*err));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i] && rules[i] == FieldRule::required) {
            return std::unexpected(v.error_at_end(msg_missing_field(keys[i])));
        }
    }
    if constexpr (has_flattened) {
        NodeView members = NodeView::of_members(rest, v);
        for (std::size_t i = 0; i < n; ++i) {
            if (rules[i] != FieldRule::flattened) continue;
            std::optional<ReadError> err;
            json_detail::visit_at(fields, i, [&](const auto& f) { err = json_detail::read_field_into(record, f, members); });
            if (err) return std::unexpected(std::move(*err));
        }
    }
    return record;
}

enum class RecordForms : std::uint8_t { object_and_array, object_only };

template <class R>
ReadResult<R> read_record(const NodeView& v, RecordForms forms = RecordForms::object_and_array) {
    using D = Record<R>;
    constexpr bool has_flattened = record_detail::has_flattened<R>();
    if (v.is(JsonKind::object)) return read_record_members<R>(v);
    if (v.is(JsonKind::array) && !has_flattened && forms == RecordForms::object_and_array) {
        return read_record_positional<R>(v, 0, D::name);
    }
    return std::unexpected(v.error(msg_invalid_type(v.describe(), "struct " + std::string(D::name))));
}

// ---- unit enumerations ---------------------------------------------------------------------

// The variant that a text names exactly, or the unknown-variant message.
template <EnumType E>
std::expected<E, std::string> enum_from_name(std::string_view name) {
    for (const auto& [n, e] : Enum<E>::variants) {
        if (n == name) return e;
    }
    static constexpr auto names = enum_names<E>();
    return std::unexpected(msg_unknown_variant(name, names));
}

// A string naming the variant, or an object of one member whose key names it and whose value is
// null (in content mode an empty object too).
template <EnumType E>
ReadResult<E> read_unit_enum(const NodeView& v) {
    if (v.is(JsonKind::string)) {
        auto e = enum_from_name<E>(v.as_string());
        if (!e) return std::unexpected(v.error(std::move(e.error())));
        return *e;
    }
    if (v.is(JsonKind::object)) {
        std::vector<MemberRef> members = v.members();
        if (members.size() != 1) return std::unexpected(v.error(msg_single_key_map()));
        auto e = enum_from_name<E>(members[0].key);
        if (!e) return std::unexpected(v.error(std::move(e.error())));
        const NodeView& value = members[0].value;
        bool unit = value.is(JsonKind::null) ||
                    (v.content() && value.is(JsonKind::object) && value.members().empty());
        if (!unit) return std::unexpected(value.error(msg_invalid_type(value.describe(), "unit")));
        return *e;
    }
    return std::unexpected(v.error(msg_invalid_type(v.describe(), "string or map")));
}

// ---- internally tagged enumerations --------------------------------------------------------

// Internally tagged variants are declared as TaggedVariant<V> (base/record.hpp).

namespace json_detail {

// Judges a tag value: a string naming a variant, or in content mode its index.
ReadResult<std::size_t> read_tag(const NodeView& tag, std::span<const std::string_view> variants);

template <class V, std::size_t I>
ReadResult<V> read_variant_alternative(const NodeView& rest, bool positional, std::size_t offset) {
    using Alt = std::variant_alternative_t<I, V>;
    using T = TaggedVariant<V>;
    constexpr std::size_t n = field_count<decltype(Record<Alt>::fields)>;
    if constexpr (n == 0) {
        return V(std::in_place_index<I>);
    } else {
        ReadResult<Alt> r;
        if (positional) {
            std::string name = "variant " + std::string(T::name) + "::" + std::string(T::variant_names[I]);
            r = read_record_positional<Alt>(rest, offset, name);
        } else {
            r = read_record_members<Alt>(rest);
        }
        if (!r) return std::unexpected(std::move(r.error()));
        return V(std::in_place_index<I>, std::move(*r));
    }
}

template <class V, std::size_t... I>
ReadResult<V> read_variant_at(std::size_t index, const NodeView& rest, bool positional, std::size_t offset,
                              std::index_sequence<I...>) {
    ReadResult<V> out = std::unexpected(ReadError{});
    ((index == I ? (out = read_variant_alternative<V, I>(rest, positional, offset), 0) : 0), ...);
    return out;
}

}  // namespace json_detail

template <TaggedType V>
ReadResult<V> read_tagged(const NodeView& v) {
    using T = TaggedVariant<V>;
    constexpr std::size_t count = std::variant_size_v<V>;
    static_assert(T::variants.size() == count, "one tag name per alternative");
    auto seq = std::make_index_sequence<count>();
    if (v.is(JsonKind::object)) {
        std::optional<std::size_t> index;
        std::vector<MemberRef> rest;
        for (const MemberRef& m : v.members()) {
            if (m.key != T::tag) {
                rest.push_back(m);
                continue;
            }
            if (index) return std::unexpected(v.error_at_key(m, msg_duplicate_field(T::tag)));
            auto i = json_detail::read_tag(m.value, T::variants);
            if (!i) return std::unexpected(std::move(i.error()));
            index = *i;
        }
        if (!index) return std::unexpected(v.error_at_end(msg_missing_field(T::tag)));
        NodeView members = NodeView::of_members(rest, v);
        return json_detail::read_variant_at<V>(*index, members, false, 0, seq);
    }
    if (v.is(JsonKind::array)) {
        if (v.size() == 0) return std::unexpected(v.error_at_end(msg_missing_field(T::tag)));
        auto i = json_detail::read_tag(v.element(0), T::variants);
        if (!i) return std::unexpected(std::move(i.error()));
        return json_detail::read_variant_at<V>(*i, v.as_content(), true, 1, seq);
    }
    return std::unexpected(v.error(msg_invalid_type(v.describe(), "internally tagged enum " + std::string(T::name))));
}

// ---- untagged enumerations -----------------------------------------------------------------

// Tries each reader in order on the value in content mode; the first that reads wins.
template <class T, class... Readers>
ReadResult<T> read_untagged(const NodeView& v, std::string_view enum_name, Readers... readers) {
    NodeView c = v.as_content();
    std::optional<T> found;
    auto attempt = [&](auto& reader) {
        if (found) return;
        auto r = reader(c);
        if (r) found.emplace(std::move(*r));
    };
    (attempt(readers), ...);
    if (found) return std::move(*found);
    return std::unexpected(v.error_at_end(msg_untagged(enum_name)));
}

namespace json_detail {

template <class V, std::size_t I>
ReadResult<V> read_untagged_alternative(const NodeView& c) {
    using Alt = std::variant_alternative_t<I, V>;
    ReadResult<Alt> r;
    if constexpr (RecordType<Alt>) r = read_record<Alt>(c, RecordForms::object_only);
    else r = read_node<Alt>(c);
    if (!r) return std::unexpected(std::move(r.error()));
    return V(std::in_place_index<I>, std::move(*r));
}

template <class V, std::size_t... K>
ReadResult<V> read_untagged_declared(const NodeView& v, std::index_sequence<K...>) {
    constexpr auto& order = UntaggedVariant<V>::order;
    return read_untagged<V>(v, UntaggedVariant<V>::name, &read_untagged_alternative<V, order[K]>...);
}

}  // namespace json_detail

// The alternatives of an UntaggedVariant<V> declaration in their order; a record alternative is read
// from an object only.
template <UntaggedType V>
ReadResult<V> read_untagged_variant(const NodeView& v) {
    constexpr auto& order = UntaggedVariant<V>::order;
    static_assert(order.size() == std::variant_size_v<V>, "every alternative tried once");
    return json_detail::read_untagged_declared<V>(v, std::make_index_sequence<order.size()>());
}

// ---- dispatch and entry points -------------------------------------------------------------

// A value by its declaration in base/record.hpp.
template <class T>
ReadResult<T> read_declared(const NodeView& v) {
    if constexpr (RecordType<T>) {
        return read_record<T>(v);
    } else if constexpr (EnumType<T>) {
        return read_unit_enum<T>(v);
    } else if constexpr (TaggedType<T>) {
        return read_tagged<T>(v);
    } else if constexpr (UntaggedType<T>) {
        return read_untagged_variant<T>(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader declared for this type");
    }
}

template <class T>
struct JsonReader {
    static ReadResult<T> read(const NodeView& v) {
        if constexpr (PinnedJsonReader<T>) {
            return read_json_form(v, std::type_identity<T>{});
        } else {
            return read_declared<T>(v);
        }
    }
};

// Reads a T from a parsed JSON value; errors carry no position.
// A value nested deeper than a JSON text may be fails as that text would ("recursion limit
// exceeded"), before anything is read.
template <class T>
std::expected<T, std::string> read_json(const nlohmann::json& value) {
    if (json_nesting_exceeds(value)) return std::unexpected(msg_recursion_limit());
    auto r = read_node<T>(NodeView::of(value));
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}
// The same from an ordered value; only an ordered value itself takes this form, so that a
// value converted on the call (a null, a number) still reads as an nlohmann::json.
template <class T, class Ordered>
    requires std::same_as<Ordered, nlohmann::ordered_json>
std::expected<T, std::string> read_json(const Ordered& value) {
    if (json_nesting_exceeds(value)) return std::unexpected(msg_recursion_limit());
    auto r = read_node<T>(NodeView::of(value));
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// The message of a text reader's error, with its position.
std::string text_read_message(const ReadError& error, const TextDocument& doc);

// Reads a T straight from JSON text: members in text order, repeated keys refused, every error
// ending with " at line {} column {}".
template <class T>
std::expected<T, std::string> read_json_text(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto r = read_node<T>(NodeView::of(doc->root));
    if (!r) return std::unexpected(text_read_message(r.error(), *doc));
    if (doc->trailing) return std::unexpected(with_text_position(msg_trailing_characters(), *doc->trailing));
    return std::move(*r);
}

// The structured value of a parsed JSON value (integers of 0 or more unsigned, negative signed,
// other numbers float; objects as mappings with text keys in member order).
// A value nested deeper than json_max_depth throws std::length_error: outside input is checked
// first (read_json does).
Value value_from_json(const nlohmann::json& value);
// The same for an ordered value: mappings keep the members in the order the value holds them.
Value value_from_json(const nlohmann::ordered_json& value);

}  // namespace kv::base
