#pragma once
// A record's fields declared once. One specialisation of Record<T> gives the keys in order, the
// member behind each key, how a missing key is judged and when a writer leaves the key out; the
// JSON reader (base/json_read.hpp), the JSON writer (base/json_write.hpp), the YAML reader and
// the YAML writer (base/record_yaml.hpp) all follow it. Enum<E> is the one name table of an
// enumeration, TaggedVariant<V> an internally tagged std::variant of records, UntaggedVariant<V> a variant
// whose alternatives are tried in a fixed order.
//
// A new record with a JSON and a YAML form:
//
//     struct Cookie { std::string name; std::string value; std::string path;
//                     std::optional<std::uint64_t> expires; SameSite same_site = SameSite::lax; };
//
//     template <> struct kv::base::Enum<SameSite> {
//         static constexpr std::string_view name = "SameSite";
//         static constexpr std::array<std::pair<std::string_view, SameSite>, 3> variants{{
//             {"strict", SameSite::strict}, {"lax", SameSite::lax}, {"none", SameSite::none}}};
//     };
//
//     template <> struct kv::base::Record<Cookie> {
//         using R = Cookie;
//         static constexpr std::string_view name = "Cookie";       // "struct Cookie" in messages
//         static constexpr auto fields = std::make_tuple(
//             required_field("name", &R::name),
//             required_field("value", &R::value),
//             defaulted_field("path", &R::path).omit_when_empty(),
//             defaulted_field("expires", &R::expires).omit_when_empty(),   // else null
//             defaulted_field("same_site", &R::same_site).omit_when_default());
//     };
//
// after which base::read_json<Cookie>, base::read_json_text<Cookie>, base::to_json_text(cookie),
// base::yaml_read(in, cookie) and base::yaml_write(w, cookie) all work, as do lists, optionals
// and maps of Cookie. A record that many units read or write can pin the instantiations into its
// own .cpp: KV_DECLARE_JSON_FORMS / KV_DECLARE_YAML_FORMS in its header (in its namespace), and
// KV_DEFINE_JSON_FORMS / KV_DEFINE_YAML_FORMS in its .cpp.
//
// Variants:
//
//     template <> struct kv::base::TaggedVariant<Auth> {              // {"type": "basic", ...}
//         static constexpr std::string_view name = "Auth";
//         static constexpr std::string_view tag = "type";
//         static constexpr std::array<std::string_view, 2> variants{"basic", "bearer"};
//         static constexpr std::array<std::string_view, 2> variant_names{"Basic", "Bearer"};
//     };
//     template <> struct kv::base::UntaggedVariant<Latency> {          // 250, or {"min": .., "max": ..}
//         static constexpr std::string_view name = "Latency";
//         static constexpr std::array<std::size_t, 2> order{0, 1};
//     };
//
// The alternatives of a tagged variant are records (possibly without fields); those of an
// untagged variant are records (read from an object only) or plain values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kv::base {

// How a field treats a missing key (or a missing element of the JSON array form): required fails
// with "missing field"; defaulted keeps the value of the default-constructed record (its member
// initializer); optional (a std::optional member) is absent when the key is missing but takes
// part in the array form; flattened takes the members that name no field (JSON only).
enum class FieldRule : std::uint8_t { required, defaulted, optional, flattened };

// How the YAML reader takes the scalars of a record or variant: `any` reads a text from any
// scalar and an enumeration from its name or a tag of the user's own; `strings_only` takes texts
// and enumeration names from YAML strings alone (an enumeration otherwise fails expecting
// "string or map", as its JSON reader does).
enum class YamlScalars : std::uint8_t { any, strings_only };

namespace record_detail {
template <class R, class M>
bool omit_if_empty(const R& record, M R::*member, bool (*)(const M&));
template <class R, class M>
bool omit_if_default(const R& record, M R::*member, bool (*)(const M&));
template <class R, class M>
bool omit_if_test(const R& record, M R::*member, bool (*test)(const M&));
}  // namespace record_detail

// One key of a record. Writers write every field unless it was declared to be left out: when
// empty (a text, list or map without elements, an absent optional, a record whose empty() says
// so), when equal to the member's value in a default-constructed record, or when the field's own
// test says so. A written absent optional is null.
template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    using OmitRule = bool (*)(const R&, M R::*, bool (*)(const M&));
    std::string_view key;
    M R::*member;
    FieldRule rule;
    OmitRule omit = nullptr;
    bool (*omit_test)(const M&) = nullptr;

    constexpr Field omit_when_empty() const { return with(&record_detail::omit_if_empty<R, M>); }
    constexpr Field omit_when_default() const { return with(&record_detail::omit_if_default<R, M>); }
    constexpr Field omit_when(bool (*test)(const M&)) const {
        Field f = with(&record_detail::omit_if_test<R, M>);
        f.omit_test = test;
        return f;
    }

    // Whether a writer leaves this field of `record` out.
    bool omitted(const R& record) const { return omit && omit(record, member, omit_test); }

private:
    constexpr Field with(OmitRule rule_) const {
        Field f = *this;
        f.omit = rule_;
        return f;
    }
};

template <class R, class M>
constexpr Field<R, M> required_field(std::string_view key, M R::*member) {
    return {key, member, FieldRule::required};
}
template <class R, class M>
constexpr Field<R, M> defaulted_field(std::string_view key, M R::*member) {
    return {key, member, FieldRule::defaulted};
}
template <class R, class M>
constexpr Field<R, M> optional_field(std::string_view key, M R::*member) {
    static_assert(requires(M m) { m.has_value(); m.reset(); }, "an optional field holds a std::optional");
    return {key, member, FieldRule::optional};
}
template <class R, class M>
constexpr Field<R, M> flattened_field(M R::*member) {
    return {"", member, FieldRule::flattened};
}

// Specialise with `name` (messages say "struct {name}") and `fields` (a tuple of the *_field
// declarations, in key order); optionally `yaml_scalars`. A record with a flattened field is
// read from a JSON object only and has no YAML form.
template <class T>
struct Record {};

template <class T>
concept RecordType = requires { Record<T>::fields; Record<T>::name; };

// Specialise with `name` and `variants`, an array of {name, enumerator} in declared order.
template <class E>
struct Enum {};

template <class E>
concept EnumType = requires { Enum<E>::variants; };

// Specialise for a std::variant of records with `name` (the enumeration's name), `tag` (the tag
// key), `variants` (tag names in alternative order) and `variant_names` (the names that messages
// use, "Basic"); optionally `yaml_scalars` for the alternatives' fields.
template <class V>
struct TaggedVariant {};

template <class V>
concept TaggedType = requires { TaggedVariant<V>::tag; TaggedVariant<V>::variants; };

// Specialise for a std::variant with `name` and `order` (alternative indexes in the order they
// are tried); optionally `yaml_scalars`.
template <class V>
struct UntaggedVariant {};

template <class V>
concept UntaggedType = requires { UntaggedVariant<V>::order; UntaggedVariant<V>::name; };

namespace record_detail {

template <class T>
constexpr YamlScalars yaml_scalars_of() {
    if constexpr (requires { T::yaml_scalars; }) return T::yaml_scalars;
    else return YamlScalars::any;
}

template <class Tuple>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

template <class Tuple, std::size_t... I>
constexpr auto keys_of(const Tuple& t, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).key...};
}
template <class Tuple, std::size_t... I>
constexpr auto rules_of(const Tuple& t, std::index_sequence<I...>) {
    return std::array<FieldRule, sizeof...(I)>{std::get<I>(t).rule...};
}

template <class R>
constexpr auto record_keys() {
    constexpr auto& fields = Record<R>::fields;
    return keys_of(fields, std::make_index_sequence<field_count<decltype(fields)>>());
}
template <class R>
constexpr auto record_rules() {
    constexpr auto& fields = Record<R>::fields;
    return rules_of(fields, std::make_index_sequence<field_count<decltype(fields)>>());
}

template <class R>
constexpr bool has_flattened() {
    for (FieldRule r : record_rules<R>()) {
        if (r == FieldRule::flattened) return true;
    }
    return false;
}

template <class Tuple, class F, std::size_t... I>
void visit_at(const Tuple& t, std::size_t index, F&& f, std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(t)), 0) : 0), ...);
}
template <class Tuple, class F>
void visit_at(const Tuple& t, std::size_t index, F&& f) {
    visit_at(t, index, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

template <class R, class M>
bool omit_if_empty(const R& record, M R::*member, bool (*)(const M&)) {
    const M& value = record.*member;
    if constexpr (requires { value.has_value(); }) return !value.has_value();
    else return value.empty();
}

template <class R, class M>
bool omit_if_default(const R& record, M R::*member, bool (*)(const M&)) {
    static const R defaults{};
    return record.*member == defaults.*member;
}

template <class R, class M>
bool omit_if_test(const R& record, M R::*member, bool (*test)(const M&)) {
    return test(record.*member);
}

}  // namespace record_detail

template <EnumType E>
constexpr auto enum_names() {
    constexpr auto& vs = Enum<E>::variants;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(vs)>>> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = vs[i].first;
    return names;
}

// The variant's name as written.
template <EnumType E>
constexpr std::string_view enum_name(E value) {
    for (const auto& [name, e] : Enum<E>::variants) {
        if (e == value) return name;
    }
    return {};
}

// The enumerator at a position of the name table.
template <EnumType E>
constexpr E enum_at(std::size_t index) {
    return Enum<E>::variants[index].second;
}

}  // namespace kv::base
