/*
 * Turns parsed YAML nodes into strings, bounded unsigned integers, keys and enum indexes, or into
 * an error that says where reading stopped. A reader takes a YamlIn, which pairs a node with its
 * path, checks the node's form and only then writes its out argument, so a failure leaves that
 * argument as it was. Scalars are typed from tag, style and content by resolve_scalar, which both
 * the string check and the error descriptions use, while the integer readers accept a narrower
 * form.
 */
#include "base/yaml_read.hpp"

#include <fmt/format.h>

namespace kv::base {

namespace {

// Recurses to the parent first, so the text runs from the outermost step inwards: key a, index 2,
// key b gives "a[2].b". The root adds nothing, and a leading key gets no dot.
void append_path(std::string& out, const YamlPath& p) {
    if (p.kind == YamlPath::Kind::root) return;
    if (p.parent) append_path(out, *p.parent);
    if (p.kind == YamlPath::Kind::index) {
        out += fmt::format("[{}]", p.index);
    } else {
        if (!out.empty()) out += '.';
        out += p.key;
    }
}

// The size test keeps prefix and name from overlapping and compares the whole tag without building
// a string.
bool is_core_tag(std::string_view tag, std::string_view name) {
    return tag.size() == yaml_core_tag_prefix.size() + name.size() && tag.starts_with(yaml_core_tag_prefix) &&
           tag.ends_with(name);
}

}  // namespace

std::string yaml_path_text(const YamlPath& path) {
    std::string out;
    append_path(out, path);
    return out;
}

// At the root the path is empty, and the message then starts without a colon.
std::unexpected<std::string> YamlIn::fail(std::string_view message, YamlMark mark) const {
    std::string path = yaml_path_text(*path_);
    if (!path.empty()) path += ": ";
    path += message;
    path += yaml_position(mark);
    return std::unexpected(std::move(path));
}

std::unexpected<std::string> YamlIn::invalid_type(std::string_view expected) const {
    return fail(msg_invalid_type(describe_node(*node_), expected));
}

ResolvedScalar resolve_scalar(const YamlNode& n) {
    const std::string_view tag = n.tag;
    if (!tag.empty() && tag.starts_with(yaml_core_tag_prefix)) {
        if (is_core_tag(tag, "str")) return {};
        // Such a tag outweighs the style: a quoted "12" tagged !!int is resolved by its content
        // like a plain 12.
        if (is_core_tag(tag, "null") || is_core_tag(tag, "bool") || is_core_tag(tag, "int") ||
            is_core_tag(tag, "float")) {
            return resolve_plain(n.text);
        }
        return {};
    }
    // A user tag does not stop resolution here, so callers that must refuse one test has_user_tag
    // themselves.
    if (tag == "!" || n.style != YamlStyle::plain) return {};
    return resolve_plain(n.text);
}

bool is_null_form(const YamlNode& n) {
    if (!n.is_scalar()) return false;
    if (n.tag.empty()) return n.style == YamlStyle::plain && is_null_text(n.text);
    return is_core_tag(n.tag, "null") && is_null_text(n.text);
}

// Stricter than resolve_scalar: a quoted scalar is refused even when tagged !!int.
bool is_plain_integer_form(const YamlNode& n) {
    return n.is_plain() && (n.tag.empty() || is_core_tag(n.tag, "int"));
}

bool is_yaml_string(const YamlNode& n) {
    return n.is_scalar() && !n.has_user_tag() && resolve_scalar(n).kind == ScalarKind::text;
}

std::string describe_node(const YamlNode& n) {
    if (n.has_user_tag()) return describe_tagged();
    if (n.is_sequence()) return describe_sequence();
    if (n.is_mapping()) return describe_map();
    const ResolvedScalar r = resolve_scalar(n);
    switch (r.kind) {
        case ScalarKind::null: return describe_null(Dialect::yaml);
        case ScalarKind::boolean: return describe_bool(r.boolean);
        case ScalarKind::unsigned_integer: return describe_integer(r.u);
        case ScalarKind::signed_integer: return describe_integer(r.i);
        case ScalarKind::floating: return describe_float(r.f);
        case ScalarKind::text: break;
    }
    return describe_string(n.text);
}

// Depth first, a node before its children, so the first tagged node in document order wins. A
// mapping holds two children per entry, hence the doubled count.
const YamlNode* find_user_tag(const YamlNode& n) {
    if (n.has_user_tag()) return &n;
    const std::size_t size = n.is_mapping() ? 2 * std::size_t{n.count} : n.is_sequence() ? n.count : 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (const YamlNode* found = find_user_tag(*n.children[i])) return found;
    }
    return nullptr;
}

// The error carries the path of `in` but the position of the tagged node, which may lie deeper.
YamlStatus refuse_user_tag(const YamlIn& in, const YamlNode& node) {
    if (const YamlNode* tagged = find_user_tag(node)) return in.fail(msg_enum_input_in_tagged(), tagged->mark);
    return {};
}

// Takes the text of any scalar whatever its tag or style: an unquoted 12 reads as "12".
YamlStatus yaml_read(const YamlIn& in, std::string& out) {
    if (!in.node().is_scalar()) return in.invalid_type("a string");
    out.assign(in.node().text);
    return {};
}

YamlStatus read_strict_text(const YamlIn& in, std::string& out) {
    if (!is_yaml_string(in.node())) return in.invalid_type("a string");
    out.assign(in.node().text);
    return {};
}

// A plain 300 read with max 255 is an invalid value, since its type fits; a quoted "5" is an
// invalid type.
YamlStatus read_unsigned(const YamlIn& in, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    const YamlNode& n = in.node();
    if (is_plain_integer_form(n)) {
        const ResolvedScalar r = resolve_plain(n.text);
        if (r.kind == ScalarKind::unsigned_integer) {
            if (r.u > max) return in.fail(msg_invalid_value(describe_integer(r.u), expected));
            out = r.u;
            return {};
        }
    }
    return in.invalid_type(expected);
}

YamlStatus read_u8(const YamlIn& in, std::uint8_t& out) {
    std::uint64_t v = 0;
    if (auto r = read_unsigned(in, v, 0xFF, "u8"); !r) return r;
    out = static_cast<std::uint8_t>(v);
    return {};
}

YamlStatus read_u16(const YamlIn& in, std::uint16_t& out) {
    std::uint64_t v = 0;
    if (auto r = read_unsigned(in, v, 0xFFFF, "u16"); !r) return r;
    out = static_cast<std::uint16_t>(v);
    return {};
}

YamlStatus read_u64(const YamlIn& in, std::uint64_t& out) {
    return read_unsigned(in, out, UINT64_MAX, "u64");
}

// The view points into the key node's text and must not outlive it. A failure describes the key
// but shows the mapping's path.
std::expected<std::string_view, std::string> read_key(const YamlIn& mapping, const YamlNode& key,
                                                      std::string_view expected) {
    if (!key.is_scalar()) return YamlIn(key, mapping.path()).invalid_type(expected);
    return key.text;
}

YamlStatus read_enum_index(const YamlIn& in, std::span<const std::string_view> names, std::string_view expected,
                           std::string_view expected_name, std::size_t& index) {
    const YamlNode& n = in.node();
    if (!n.is_scalar()) return in.invalid_type(std::string(expected).append(expected_name));
    std::string_view name = n.text;
    // A variant may also be written as a tag on an empty or null plain scalar: `!name` alone
    // selects "name", while `!name 5` is refused.
    if (n.has_user_tag()) {
        if (!(n.is_plain() && is_null_text(n.text))) return in.invalid_type("unit variant");
        name = n.tag.substr(n.tag.starts_with('!') ? 1 : 0);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return {};
        }
    }
    return in.fail(msg_unknown_variant(name, names));
}

}  // namespace kv::base
