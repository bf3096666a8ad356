#pragma once
// The YAML forms of the types declared in base/record.hpp, and the writers of the value forms.
//
// Reading follows the yaml_read convention of base/yaml_read.hpp: a record is read as
// read_struct reads it ("struct Request" expected, key paths and marks in messages); a unit
// enumeration by its name or a tag of the user's own ("enum Method" expected); a tagged variant
// from a mapping whose tag key names the alternative ("internally tagged enum Auth" expected, the
// alternative's fields then read as "struct variant Auth::Basic"); an untagged variant by trying
// its alternatives in order ("data did not match any variant of untagged enum Latency").
//
// Writing: `yaml_write(w, value)` for texts, booleans, integers, structured values, enumerations
// (their name, plain), lists, text-keyed maps, optionals (null when absent) and every declared
// type: a record as a mapping of its keys in order, each left out as its field declares.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"
#include "base/yaml_write.hpp"

namespace kv::base {

// ---- writers of the value forms ------------------------------------------------------------

inline void yaml_write(YamlWriter& w, std::string_view s) { w.text(s); }
inline void yaml_write(YamlWriter& w, const std::string& s) { w.text(s); }
inline void yaml_write(YamlWriter& w, const char* s) { w.text(s); }
inline void yaml_write(YamlWriter& w, bool b) { w.boolean(b); }
template <std::integral I>
    requires(!std::same_as<I, bool>)
void yaml_write(YamlWriter& w, I n) {
    if constexpr (std::is_signed_v<I>) w.integer(static_cast<std::int64_t>(n));
    else w.integer(static_cast<std::uint64_t>(n));
}
template <EnumType E>
void yaml_write(YamlWriter& w, E e) {
    w.plain(enum_name(e));
}
template <class T>
void yaml_write(YamlWriter& w, const std::optional<T>& v) {
    if (v) yaml_write(w, *v);
    else w.null();
}
template <class T, class A>
void yaml_write(YamlWriter& w, const std::vector<T, A>& v) {
    w.begin_seq();
    for (const T& e : v) yaml_write(w, e);
    w.end_seq();
}
template <class T, class C, class A>
void yaml_write(YamlWriter& w, const std::map<std::string, T, C, A>& v) {
    w.begin_map();
    for (const auto& [k, e] : v) {
        w.key(k);
        yaml_write(w, e);
    }
    w.end_map();
}

// ---- writers of the declared forms ---------------------------------------------------------

template <RecordType R>
void write_record_members_yaml(YamlWriter& w, const R& record) {
    static_assert(!record_detail::has_flattened<R>(), "a record with a flattened field has no YAML form");
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                if (f.omitted(record)) return;
                w.key(f.key);
                yaml_write(w, record.*(f.member));
            };
            (one(field), ...);
        },
        Record<R>::fields);
}

template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
void write_declared_yaml(YamlWriter& w, const T& value) {
    if constexpr (RecordType<T>) {
        w.begin_map();
        write_record_members_yaml(w, value);
        w.end_map();
    } else if constexpr (TaggedType<T>) {
        w.begin_map();
        w.key(TaggedVariant<T>::tag);
        w.plain(TaggedVariant<T>::variants[value.index()]);
        std::visit([&w](const auto& alt) { write_record_members_yaml(w, alt); }, value);
        w.end_map();
    } else {
        std::visit([&w](const auto& alt) { yaml_write(w, alt); }, value);
    }
}

template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
void yaml_write(YamlWriter& w, const T& value) {
    write_declared_yaml(w, value);
}

// ---- readers of the declared forms ---------------------------------------------------------

template <EnumType E>
YamlStatus read_enum_yaml(const YamlIn& in, E& out, std::string_view expected, std::string_view expected_name) {
    static constexpr auto names = enum_names<E>();
    std::size_t index = 0;
    if (auto r = read_enum_index(in, names, expected, expected_name, index); !r) return r;
    out = enum_at<E>(index);
    return {};
}

template <EnumType E>
YamlStatus yaml_read(const YamlIn& in, E& out) {
    return read_enum_yaml(in, out, "enum ", Enum<E>::name);
}

namespace record_detail {

// One value under the scalar policy of the record or variant that holds it.
template <class M>
YamlStatus read_member_yaml(const YamlIn& in, M& out, YamlScalars scalars) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (scalars == YamlScalars::strings_only) return read_strict_text(in, out);
    } else if constexpr (EnumType<M>) {
        if (scalars == YamlScalars::strings_only) {
            if (!is_yaml_string(in.node())) return in.invalid_type("string or map");
            return read_enum_yaml(in, out, "string or map", {});
        }
    }
    return yaml_read(in, out);
}

template <class R, class M>
auto yaml_field_of(const Field<R, M>& f, R& record, YamlScalars scalars) {
    M& target = record.*(f.member);
    auto fn = [&target, scalars](const YamlIn& in) { return read_member_yaml(in, target, scalars); };
    return YamlField<decltype(fn)>{f.key, f.rule == FieldRule::required, fn};
}

// The record's fields from `in`; `skip` (when not empty) is a known key left unread.
template <class R, class Expected>
YamlStatus read_fields_yaml(const YamlIn& in, R& out, const Expected& expected, std::string_view skip,
                            YamlScalars scalars) {
    static_assert(!has_flattened<R>(), "a record with a flattened field has no YAML form");
    return std::apply(
        [&](const auto&... f) {
            if (skip.empty()) return read_struct_with(in, expected, yaml_field_of(f, out, scalars)...);
            return read_struct_with(in, expected, skipped_field(skip), yaml_field_of(f, out, scalars)...);
        },
        Record<R>::fields);
}

template <class V, std::size_t I>
YamlStatus read_tagged_alternative(const YamlIn& in, V& out) {
    using T = TaggedVariant<V>;
    using Alt = std::variant_alternative_t<I, V>;
    constexpr YamlScalars scalars = requires { T::yaml_scalars; } ? yaml_scalars_of<T>() : yaml_scalars_of<Record<Alt>>();
    Alt alt{};
    auto expected = [] {
        return "struct variant " + std::string(T::name) + "::" + std::string(T::variant_names[I]);
    };
    if (auto r = read_fields_yaml(in, alt, expected, T::tag, scalars); !r) return r;
    out.template emplace<I>(std::move(alt));
    return {};
}

template <class V, std::size_t... I>
YamlStatus read_tagged_at(const YamlIn& in, std::size_t index, V& out, std::index_sequence<I...>) {
    YamlStatus r;
    ((index == I ? (r = read_tagged_alternative<V, I>(in, out), 0) : 0), ...);
    return r;
}

template <class V>
YamlStatus read_tagged_yaml(const YamlIn& in, V& out) {
    using T = TaggedVariant<V>;
    const YamlNode& n = in.node();
    if (!n.is_mapping() || n.has_user_tag()) {
        return in.invalid_type("internally tagged enum " + std::string(T::name));
    }
    // The mapping is taken in first, in document order: a tag of the user's own anywhere in it
    // fails where it stands, and the tag key is judged where it stands (wherever it is among the
    // keys), so the first of these faults in the text wins.
    std::optional<std::size_t> variant;
    const YamlPath tag_path = in.path().child(T::tag);
    for (std::size_t i = 0; i < n.count; ++i) {
        const YamlNode& key = n.key(i);
        const YamlNode& value = n.value(i);
        if (auto r = refuse_user_tag(in, key); !r) return r;
        if (key.is_scalar() && key.text == T::tag) {
            if (variant) return in.fail(msg_duplicate_field(T::tag), key.mark);
            if (auto r = refuse_user_tag(in, value); !r) return r;
            std::size_t index = 0;
            if (auto r = read_enum_index(YamlIn(value, tag_path), T::variants, "variant identifier", index); !r) {
                return r;
            }
            variant = index;
            continue;
        }
        if (auto r = refuse_user_tag(in, value); !r) return r;
    }
    if (!variant) return in.fail(msg_missing_field(T::tag));
    return read_tagged_at(in, *variant, out, std::make_index_sequence<std::variant_size_v<V>>());
}

template <class V, std::size_t I>
bool try_untagged_alternative(const YamlIn& in, V& out) {
    std::variant_alternative_t<I, V> alt{};
    if (!read_member_yaml(in, alt, yaml_scalars_of<UntaggedVariant<V>>())) return false;
    out.template emplace<I>(std::move(alt));
    return true;
}

template <class V, std::size_t... K>
YamlStatus read_untagged_yaml(const YamlIn& in, V& out, std::index_sequence<K...>) {
    constexpr auto& order = UntaggedVariant<V>::order;
    // Placed at the value itself, not at the tagged node inside it.
    if (find_user_tag(in.node())) return in.fail(msg_enum_input_in_tagged());
    if ((try_untagged_alternative<V, order[K]>(in, out) || ...)) return {};
    return in.fail(msg_untagged(UntaggedVariant<V>::name));
}

}  // namespace record_detail

template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
YamlStatus read_declared_yaml(const YamlIn& in, T& out) {
    if constexpr (RecordType<T>) {
        auto expected = [] { return "struct " + std::string(Record<T>::name); };
        return record_detail::read_fields_yaml(in, out, expected, {}, record_detail::yaml_scalars_of<Record<T>>());
    } else if constexpr (TaggedType<T>) {
        return record_detail::read_tagged_yaml(in, out);
    } else {
        constexpr auto& order = UntaggedVariant<T>::order;
        return record_detail::read_untagged_yaml(in, out, std::make_index_sequence<order.size()>());
    }
}

template <class T>
    requires RecordType<T> || TaggedType<T> || UntaggedType<T>
YamlStatus yaml_read(const YamlIn& in, T& out) {
    return read_declared_yaml(in, out);
}

// The text of one file whose root is `value`, or the writer's message.
template <class T>
std::expected<std::string, std::string> to_yaml_text(const T& value) {
    YamlWriter w;
    yaml_write(w, value);
    return w.finish();
}

// Parses `text` as one document and reads its root as a T.
template <class T>
std::expected<T, std::string> read_yaml_text(std::string_view text) {
    return read_yaml_document<T>(text, [](const YamlIn& in, T& out) { return yaml_read(in, out); });
}

// The same into `out`, a value-initialized T (left partly filled when reading fails).
template <class T>
YamlStatus read_yaml_text_into(std::string_view text, T& out) {
    return read_yaml_document_into(text, out, [](const YamlIn& in, T& target) { return yaml_read(in, target); });
}

// Pins a declared type's YAML reader and writer into one unit: the declarations go in its
// header, in the namespace of the type (or of its alternatives), the definitions in its .cpp.
#define KV_DECLARE_YAML_FORMS(T)                                             \
    ::kv::base::YamlStatus yaml_read(const ::kv::base::YamlIn& in, T& out); \
    void yaml_write(::kv::base::YamlWriter& w, const T& value)
#define KV_DEFINE_YAML_FORMS(T)                                                           \
    ::kv::base::YamlStatus yaml_read(const ::kv::base::YamlIn& in, T& out) {              \
        return ::kv::base::read_declared_yaml(in, out);                                   \
    }                                                                                     \
    void yaml_write(::kv::base::YamlWriter& w, const T& value) { ::kv::base::write_declared_yaml(w, value); }

}  // namespace kv::base
