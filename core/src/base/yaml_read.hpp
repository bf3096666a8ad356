#pragma once
// Typed reading of YAML nodes into records. A record's reader is a declaration of its fields:
//
//     return read_struct(in, "struct Example",
//                        required_field("name", ex.name),
//                        required_field("status", ex.status, read_u16),
//                        field("headers", ex.headers));
//
// Every failure is one message "<key path>: <record-level message> at line L column C" (the
// path is left out at the root; marks are shown 1-based). Nothing is allocated for paths or
// messages unless reading fails.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/read_messages.hpp"
#include "base/yaml_node.hpp"
#include "base/yaml_resolve.hpp"

namespace kv::base {

using YamlStatus = std::expected<void, std::string>;

// One step of the key path, kept on the stack while a reader descends.
struct YamlPath {
    const YamlPath* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    enum class Kind : std::uint8_t { root, key, index } kind = Kind::root;

    YamlPath child(std::string_view k) const { return {this, k, 0, Kind::key}; }
    YamlPath child(std::size_t i) const { return {this, {}, i, Kind::index}; }
};

// "examples[0].when.param", empty at the root.
std::string yaml_path_text(const YamlPath& path);

// A node being read, with its key path.
class YamlIn {
public:
    YamlIn(const YamlNode& node, const YamlPath& path) : node_(&node), path_(&path) {}

    const YamlNode& node() const { return *node_; }
    const YamlPath& path() const { return *path_; }

    std::unexpected<std::string> fail(std::string_view message) const { return fail(message, node_->mark); }
    std::unexpected<std::string> fail(std::string_view message, YamlMark mark) const;
    // "invalid type: <what the node is>, expected <expected>"
    std::unexpected<std::string> invalid_type(std::string_view expected) const;

private:
    const YamlNode* node_;
    const YamlPath* path_;
};

// How a scalar is typed by rule of the structured values: quoted and block scalars, the "!" and
// "!!str" tags give text; a core tag types the text by that tag's kind; a plain scalar is
// resolved. A scalar with a tag of the user's own is resolved as if untagged.
ResolvedScalar resolve_scalar(const YamlNode& scalar);
// Plain empty, ~, null, Null, NULL (or any of these carrying the null tag): an absent optional.
bool is_null_form(const YamlNode& node);
// A plain scalar without a tag or with the core integer tag: the only form the number readers
// take (whether it is an integer is the resolver's answer).
bool is_plain_integer_form(const YamlNode& node);
// A scalar that is text by resolution: quoted, block, or plain that resolves to no other kind.
bool is_yaml_string(const YamlNode& node);
// The found-value part of an invalid-type message: "unit value", "integer `5`", "string \"x\"",
// "sequence", "map", "enum" (a tag of the user's own).
std::string describe_node(const YamlNode& node);
// The first node carrying a tag of the user's own, in document order, or null.
const YamlNode* find_user_tag(const YamlNode& node);
// Fails where that first tag stands, as a tagged enumeration's value that holds an enumeration.
YamlStatus refuse_user_tag(const YamlIn& in, const YamlNode& node);

// ---- Readers of plain values (rules 7, 10, 11 and the numbers) ----------------------------

// Any scalar, as its characters; a sequence or mapping fails expecting "a string".
YamlStatus yaml_read(const YamlIn& in, std::string& out);
// Only a YAML string (see is_yaml_string); everything else fails expecting "a string".
YamlStatus read_strict_text(const YamlIn& in, std::string& out);
// A plain integer scalar from 0 to max; negative numbers and other kinds are of the wrong type,
// larger integers an invalid value; `expected` names the type ("u16").
YamlStatus read_unsigned(const YamlIn& in, std::uint64_t& out, std::uint64_t max, std::string_view expected);
YamlStatus read_u8(const YamlIn& in, std::uint8_t& out);
YamlStatus read_u16(const YamlIn& in, std::uint16_t& out);
YamlStatus read_u64(const YamlIn& in, std::uint64_t& out);
inline YamlStatus yaml_read(const YamlIn& in, std::uint8_t& out) { return read_u8(in, out); }
inline YamlStatus yaml_read(const YamlIn& in, std::uint16_t& out) { return read_u16(in, out); }
inline YamlStatus yaml_read(const YamlIn& in, std::uint64_t& out) { return read_u64(in, out); }

// The text of a scalar key, or a failure expecting `expected` for a sequence or mapping key.
std::expected<std::string_view, std::string> read_key(const YamlIn& mapping, const YamlNode& key,
                                                      std::string_view expected);

// An enumeration given by its exact name (plain or quoted), or as a tag of the user's own on an
// empty or null value ("!GET"). Another name fails listing the accepted names; a sequence or
// mapping fails expecting `expected` followed by `expected_name` ("enum " "Method").
YamlStatus read_enum_index(const YamlIn& in, std::span<const std::string_view> names, std::string_view expected,
                           std::string_view expected_name, std::size_t& index);
inline YamlStatus read_enum_index(const YamlIn& in, std::span<const std::string_view> names,
                                  std::string_view expected, std::size_t& index) {
    return read_enum_index(in, names, expected, {}, index);
}

// A text-keyed map: a mapping (a key given twice keeps its last value) or an empty value;
// null and other scalars fail expecting "a map".
template <class V, class C, class A>
YamlStatus yaml_read(const YamlIn& in, std::map<std::string, V, C, A>& out);
// A list: a sequence or an empty value; null and other scalars fail expecting "a sequence".
template <class T, class A>
YamlStatus yaml_read(const YamlIn& in, std::vector<T, A>& out);
// An optional: the null forms give absent, anything else is read as T.
template <class T>
YamlStatus yaml_read(const YamlIn& in, std::optional<T>& out);

template <class V, class C, class A>
YamlStatus yaml_read(const YamlIn& in, std::map<std::string, V, C, A>& out) {
    out.clear();
    const YamlNode& n = in.node();
    if (n.is_empty_value()) return {};
    if (!n.is_mapping()) return in.invalid_type("a map");
    for (std::size_t i = 0; i < n.count; ++i) {
        auto key = read_key(in, n.key(i), "a string");
        if (!key) return std::unexpected(std::move(key.error()));
        const YamlPath path = in.path().child(*key);
        V value{};
        if (auto r = yaml_read(YamlIn(n.value(i), path), value); !r) return r;
        out.insert_or_assign(std::string(*key), std::move(value));
    }
    return {};
}

template <class T, class A>
YamlStatus yaml_read(const YamlIn& in, std::vector<T, A>& out) {
    out.clear();
    const YamlNode& n = in.node();
    if (n.is_empty_value()) return {};
    if (!n.is_sequence()) return in.invalid_type("a sequence");
    out.resize(n.count);
    for (std::size_t i = 0; i < n.count; ++i) {
        const YamlPath path = in.path().child(i);
        if (auto r = yaml_read(YamlIn(*n.children[i], path), out[i]); !r) return r;
    }
    return {};
}

template <class T>
YamlStatus yaml_read(const YamlIn& in, std::optional<T>& out) {
    if (is_null_form(in.node())) {
        out.reset();
        return {};
    }
    out.emplace();
    return yaml_read(in, *out);
}

// ---- Records -------------------------------------------------------------------------------

template <class Fn>
struct YamlField {
    std::string_view name;
    bool required;
    Fn read;  // YamlStatus(const YamlIn&)
};

// A field read by the yaml_read overload of its type.
template <class T>
auto field(std::string_view name, T& target) {
    auto fn = [&target](const YamlIn& in) { return yaml_read(in, target); };
    return YamlField<decltype(fn)>{name, false, fn};
}
template <class T>
auto required_field(std::string_view name, T& target) {
    auto f = field(name, target);
    f.required = true;
    return f;
}
// A field read by `reader(in, target)`.
template <class T, class R>
auto field(std::string_view name, T& target, R reader) {
    auto fn = [&target, reader](const YamlIn& in) { return reader(in, target); };
    return YamlField<decltype(fn)>{name, false, fn};
}
template <class T, class R>
auto required_field(std::string_view name, T& target, R reader) {
    auto f = field(name, target, reader);
    f.required = true;
    return f;
}
// A known key whose value is not read here (it counts for duplicates).
inline auto skipped_field(std::string_view name) {
    auto fn = [](const YamlIn&) { return YamlStatus{}; };
    return YamlField<decltype(fn)>{name, false, fn};
}

namespace detail {
template <class Tuple, std::size_t... I>
YamlStatus dispatch_field(Tuple& fields, std::size_t index, const YamlIn& in, std::index_sequence<I...>) {
    YamlStatus result;
    ((index == I ? (result = std::get<I>(fields).read(in), true) : false) || ...);
    return result;
}
}  // namespace detail

// A record: a mapping, or an empty value read as a mapping without keys; any other node fails
// expecting the text that `expected()` gives ("struct Request"; built only for that message).
// Keys are compared exactly; unknown keys are skipped with their values; a field given twice
// fails; after the mapping the first missing required field, in declaration order, fails.
template <class Expected, class... Fs>
YamlStatus read_struct_with(const YamlIn& in, const Expected& expected, Fs... fields) {
    constexpr std::size_t n_fields = sizeof...(Fs);
    const YamlNode& n = in.node();
    const std::array<std::string_view, n_fields> names{fields.name...};
    const std::array<bool, n_fields> required{fields.required...};
    std::array<bool, n_fields> seen{};
    if (n.is_mapping()) {
        auto tuple = std::tuple<Fs&...>(fields...);
        for (std::size_t i = 0; i < n.count; ++i) {
            auto key = read_key(in, n.key(i), "field identifier");
            if (!key) return std::unexpected(std::move(key.error()));
            std::size_t index = 0;
            while (index < n_fields && names[index] != *key) ++index;
            if (index == n_fields) continue;
            if (seen[index]) return in.fail(msg_duplicate_field(*key), n.key(i).mark);
            seen[index] = true;
            const YamlPath path = in.path().child(*key);
            if (auto r = detail::dispatch_field(tuple, index, YamlIn(n.value(i), path), std::index_sequence_for<Fs...>{});
                !r) {
                return r;
            }
        }
    } else if (!n.is_empty_value()) {
        return in.invalid_type(expected());
    }
    for (std::size_t i = 0; i < n_fields; ++i) {
        if (required[i] && !seen[i]) return in.fail(msg_missing_field(names[i]));
    }
    return {};
}

template <class... Fs>
YamlStatus read_struct(const YamlIn& in, std::string_view expected, Fs... fields) {
    return read_struct_with(in, [expected] { return expected; }, fields...);
}

// Parses `text` as one document and reads its root with `reader(in, out)`. `out` must hold a
// value-initialized T: a reader sets only the fields the text gives.
template <class T, class R>
YamlStatus read_yaml_document_into(std::string_view text, T& out, R reader) {
    auto doc = parse_yaml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const YamlPath root;
    return reader(YamlIn(doc->root(), root), out);
}

// Parses `text` as one document and reads its root with `reader(in, out)`.
template <class T, class R>
std::expected<T, std::string> read_yaml_document(std::string_view text, R reader) {
    T out{};
    if (auto r = read_yaml_document_into(text, out, std::move(reader)); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace kv::base
