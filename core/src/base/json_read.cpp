/*
 * Implements the view that lets one set of readers walk parsed values, text trees and lists of
 * set-aside members alike, and the readers for primitive and structured values built on it. A view
 * is a borrowed pointer with a source tag; each accessor picks the cast by that tag, and children
 * inherit the content flag and the pinned position. Readers first test the kind, then fetch the
 * value, and on failure ask the view for an error, which adds a position where the source has one.
 * What a view points at must outlive it and the strings and members taken from it.
 */
#include "base/json_read.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kv::base {

// The pointer loses its type here, and source_ is what the accessors cast it back by, so the two
// must be set together.
NodeView NodeView::of(const nlohmann::json& value) {
    NodeView v;
    v.ptr_ = &value;
    v.source_ = Source::json;
    return v;
}

NodeView NodeView::of(const nlohmann::ordered_json& value) {
    NodeView v;
    v.ptr_ = &value;
    v.source_ = Source::ordered;
    return v;
}

NodeView NodeView::of(const TextNode& node) {
    NodeView v;
    v.ptr_ = &node;
    v.source_ = Source::text;
    return v;
}

// Only the address of `members` is kept, so the vector must outlive the view. The position comes
// from `origin` in content mode: the end of a text value, an earlier pin if there is one, or none
// for a parsed value.
NodeView NodeView::of_members(const std::vector<MemberRef>& members, const NodeView& origin) {
    NodeView c = origin.as_content();
    NodeView v;
    v.ptr_ = &members;
    v.source_ = Source::members;
    v.content_ = true;
    v.pin_ = c.pin_;
    return v;
}

NodeView NodeView::as_content() const {
    NodeView v = *this;
    v.content_ = true;
    // An existing pin stays, so a value nested in content that was already taken in still reports
    // the end of the outermost one.
    if (!v.pin_ && source_ == Source::text) v.pin_ = node().end;
    return v;
}

// Passing on the mode and the pin is what makes an error deep inside a pinned value land at the
// pin instead of at the child's own place.
NodeView NodeView::child(const void* p, Source s) const {
    NodeView v;
    v.ptr_ = p;
    v.source_ = s;
    v.content_ = content_;
    v.pin_ = pin_;
    return v;
}

namespace {

// Both nlohmann types share one value_t, so this serves them both. Types with no JSON form, such
// as binary, count as null.
JsonKind kind_of(nlohmann::json::value_t type) {
    switch (type) {
        case nlohmann::json::value_t::boolean: return JsonKind::boolean;
        case nlohmann::json::value_t::number_unsigned: return JsonKind::unsigned_integer;
        case nlohmann::json::value_t::number_integer: return JsonKind::signed_integer;
        case nlohmann::json::value_t::number_float: return JsonKind::floating;
        case nlohmann::json::value_t::string: return JsonKind::string;
        case nlohmann::json::value_t::array: return JsonKind::array;
        case nlohmann::json::value_t::object: return JsonKind::object;
        default: return JsonKind::null;
    }
}

}  // namespace

JsonKind NodeView::kind() const {
    switch (source_) {
        case Source::text: return node().kind;
        case Source::members: return JsonKind::object;
        case Source::ordered: return kind_of(ordered().type());
        case Source::json: break;
    }
    return kind_of(json().type());
}

// This and the accessors below expect the caller to have checked kind() first: a text node's field
// is returned without looking at its kind, while nlohmann throws on a mismatch or converts between
// number types.
bool NodeView::as_bool() const {
    if (source_ == Source::ordered) return ordered().get<bool>();
    return source_ == Source::text ? node().boolean : json().get<bool>();
}

std::uint64_t NodeView::as_u64() const {
    if (source_ == Source::ordered) return ordered().get<std::uint64_t>();
    return source_ == Source::text ? node().unsigned_integer : json().get<std::uint64_t>();
}

std::int64_t NodeView::as_i64() const {
    if (source_ == Source::ordered) return ordered().get<std::int64_t>();
    return source_ == Source::text ? node().signed_integer : json().get<std::int64_t>();
}

double NodeView::as_double() const {
    if (source_ == Source::ordered) return ordered().get<double>();
    return source_ == Source::text ? node().floating : json().get<double>();
}

std::string_view NodeView::as_string() const {
    if (source_ == Source::ordered) return ordered().get_ref<const nlohmann::ordered_json::string_t&>();
    return source_ == Source::text ? std::string_view(node().text)
                                   : std::string_view(json().get_ref<const nlohmann::json::string_t&>());
}

// Counts array elements only. A parsed object gives 0 here, although nlohmann's own size() would
// count its members.
std::size_t NodeView::size() const {
    switch (source_) {
        case Source::text: return node().elements.size();
        case Source::members: return 0;
        case Source::json: return json().is_array() ? json().size() : 0;
        case Source::ordered: return ordered().is_array() ? ordered().size() : 0;
    }
    return 0;
}

// The index is not checked and must be below size(); a view of set-aside members has no elements
// and must not be asked for one.
NodeView NodeView::element(std::size_t index) const {
    if (source_ == Source::text) return child(&node().elements[index], Source::text);
    if (source_ == Source::ordered) return child(&ordered()[index], Source::ordered);
    return child(&json()[index], Source::json);
}

std::vector<MemberRef> NodeView::members() const {
    std::vector<MemberRef> out = members_as_given();
    // A record visits an ordered value's members as any parsed value's: in byte order of keys
    // (its keys are unique, so the order is total).
    if (source_ == Source::ordered) {
        std::sort(out.begin(), out.end(), [](const MemberRef& a, const MemberRef& b) { return a.key < b.key; });
    }
    return out;
}

std::vector<MemberRef> NodeView::members_as_given() const {
    std::vector<MemberRef> out;
    switch (source_) {
        case Source::members: {
            // Values taken from the set-aside members are read in content mode too.
            out = member_list();
            for (MemberRef& m : out) {
                m.value.content_ = true;
                // The members may come from a text and have places of their own; the pin of the
                // whole object overrides them. Without a pin they keep what they had.
                if (pin_) m.value.pin_ = pin_;
            }
            break;
        }
        // Text is the one source here that knows where a key ends, which a repeated-key error
        // needs; parsed members carry no position.
        case Source::text: {
            out.reserve(node().members.size());
            for (const TextMember& m : node().members) {
                out.push_back(MemberRef{m.key, child(&m.value, Source::text), m.key_end});
            }
            break;
        }
        case Source::json: {
            for (const auto& [key, value] : json().get_ref<const nlohmann::json::object_t&>()) {
                out.push_back(MemberRef{key, child(&value, Source::json), std::nullopt});
            }
            break;
        }
        case Source::ordered: {
            const auto& object = ordered().get_ref<const nlohmann::ordered_json::object_t&>();
            out.reserve(object.size());
            for (const auto& [key, value] : object) {
                out.push_back(MemberRef{key, child(&value, Source::ordered), std::nullopt});
            }
            break;
        }
    }
    return out;
}

std::string NodeView::describe() const {
    switch (kind()) {
        case JsonKind::null: return describe_null(Dialect::json);
        case JsonKind::boolean: return describe_bool(as_bool());
        case JsonKind::unsigned_integer: return describe_integer(as_u64());
        case JsonKind::signed_integer: return describe_integer(as_i64());
        case JsonKind::floating: return describe_float(as_double());
        case JsonKind::string: return describe_string(as_string());
        case JsonKind::array: return describe_sequence();
        case JsonKind::object: return describe_map();
    }
    return {};
}

// A pin wins over everything, and an unpinned parsed value has no position. For an unpinned text
// array, error() gives the start and error_at_end() the end; for a scalar both give the end.
std::optional<TextPos> NodeView::place(bool at_end) const {
    if (pin_) return pin_;
    if (source_ != Source::text) return std::nullopt;
    if (at_end) return node().end;
    // A scalar is judged after it was read; an array or object at its opening bracket.
    bool container = node().kind == JsonKind::array || node().kind == JsonKind::object;
    return container ? node().start : node().end;
}

ReadError NodeView::error(std::string message) const { return {std::move(message), place(false)}; }

ReadError NodeView::error_at_end(std::string message) const { return {std::move(message), place(true)}; }

ReadError NodeView::error_at_start(std::string message) const {
    // For a parsed value without a pin, pin_ is empty, so this one return also yields an error
    // with no position.
    if (pin_ || source_ != Source::text) return {std::move(message), pin_};
    return {std::move(message), node().start};
}

ReadError NodeView::error_at_key(const MemberRef& member, std::string message) const {
    if (pin_) return {std::move(message), pin_};
    return {std::move(message), member.key_end};
}

// ---- primitive forms -----------------------------------------------------------------------

ReadResult<std::string> JsonReader<std::string>::read(const NodeView& v) {
    if (!v.is(JsonKind::string)) return std::unexpected(v.error(msg_invalid_type(v.describe(), "a string")));
    return std::string(v.as_string());
}

ReadResult<bool> JsonReader<bool>::read(const NodeView& v) {
    if (!v.is(JsonKind::boolean)) return std::unexpected(v.error(msg_invalid_type(v.describe(), "a boolean")));
    return v.as_bool();
}

// A number of integer kind outside the range is an invalid value; any other kind is an invalid
// type. With max 255, both 256 and -1 are invalid values, while 1.0 is an invalid type because its
// kind is floating.
ReadResult<std::uint64_t> read_unsigned(const NodeView& v, std::uint64_t max, std::string_view form) {
    switch (v.kind()) {
        case JsonKind::unsigned_integer: {
            std::uint64_t n = v.as_u64();
            if (n > max) return std::unexpected(v.error(msg_invalid_value(v.describe(), form)));
            return n;
        }
        case JsonKind::signed_integer: {
            std::int64_t n = v.as_i64();
            // The sign is tested before the cast: -1 would become the largest 64-bit number and
            // pass when max is that same number.
            if (n < 0 || static_cast<std::uint64_t>(n) > max) {
                return std::unexpected(v.error(msg_invalid_value(v.describe(), form)));
            }
            return static_cast<std::uint64_t>(n);
        }
        default: return std::unexpected(v.error(msg_invalid_type(v.describe(), form)));
    }
}

namespace {

// `level`: the arrays and objects around `v` inside the value being converted, which may nest
// json_max_depth levels as in a text.
ReadResult<Value> value_from_node(const NodeView& v, int level) {
    switch (v.kind()) {
        case JsonKind::null: return Value();
        case JsonKind::boolean: return Value(v.as_bool());
        case JsonKind::unsigned_integer: return Value(v.as_u64());
        case JsonKind::signed_integer: {
            std::int64_t n = v.as_i64();
            // A signed integer of 0 or more is stored as unsigned, so 5 gives the same Value
            // whichever integer type the source used.
            if (n >= 0) return Value(static_cast<std::uint64_t>(n));
            return Value(n);
        }
        case JsonKind::floating: return Value(v.as_double());
        case JsonKind::string: return Value(std::string(v.as_string()));
        case JsonKind::array: {
            // Only arrays and objects are held to the limit. The outermost has level 0, so with a
            // limit of 2, [[1]] would be read and [[[1]]] would fail at its third bracket.
            if (level >= json_max_depth) return std::unexpected(v.error(msg_recursion_limit()));
            ValueList list;
            std::size_t n = v.size();
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto item = value_from_node(v.element(i), level + 1);
                if (!item) return item;
                list.push_back(std::move(*item));
            }
            return Value(std::move(list));
        }
        case JsonKind::object: {
            if (level >= json_max_depth) return std::unexpected(v.error(msg_recursion_limit()));
            // The keys in the order the sender wrote them (byte order from an nlohmann::json,
            // which keeps no other); a repeated key keeps its first place and its last value,
            // as a parsed value keeps it.
            std::vector<MemberRef> members = v.members_as_given();
            // The map's keys are views into the source's own strings, which stay in place during
            // the conversion. For members a:1, b:2, a:3, order holds 0 and 1 and last maps a to 2,
            // which gives a:3, b:2.
            std::unordered_map<std::string_view, std::size_t> last;  // key -> its last member
            std::vector<std::size_t> order;                          // each key's first member
            order.reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                auto [at, fresh] = last.try_emplace(members[i].key, i);
                if (fresh) order.push_back(i);
                else at->second = i;
            }
            ValueMap map;
            map.reserve(order.size());
            for (std::size_t first : order) {
                const std::string_view key = members[first].key;
                // Only the last value of a repeated key is converted, so an earlier one nested too
                // deep causes no error.
                auto item = value_from_node(members[last.at(key)].value, level + 1);
                if (!item) return item;
                map.emplace_back(Value(std::string(key)), std::move(*item));
            }
            return Value(std::move(map));
        }
    }
    return Value();
}

}  // namespace

ReadResult<Value> JsonReader<Value>::read(const NodeView& v) { return value_from_node(v, 0); }

Value value_from_json(const nlohmann::json& value) {
    auto v = value_from_node(NodeView::of(value), 0);
    // Nesting beyond the limit is the one failure value_from_node reports, which is why
    // length_error fits whatever arrives here.
    if (!v) throw std::length_error(v.error().message);
    return std::move(*v);
}

Value value_from_json(const nlohmann::ordered_json& value) {
    auto v = value_from_node(NodeView::of(value), 0);
    if (!v) throw std::length_error(v.error().message);
    return std::move(*v);
}

namespace json_detail {

std::string msg_elements_in_sequence(std::size_t given, std::size_t fields) {
    return fmt::format("invalid length {}, expected {} element{} in sequence", given, fields, fields == 1 ? "" : "s");
}

// Returns the position of the variant in `variants`, which callers use as the index of the
// alternative, so the names must stand in the same order as the alternatives.
ReadResult<std::size_t> read_tag(const NodeView& tag, std::span<const std::string_view> variants) {
    if (tag.is(JsonKind::string)) {
        std::string_view name = tag.as_string();
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == name) return i;
        }
        return std::unexpected(tag.error(msg_unknown_variant(name, variants)));
    }
    // Outside content mode a number is an invalid type. In content mode with three variants, 2
    // selects the last and 3 is an invalid value; a negative number is still an invalid type, so
    // the cast below cannot wrap.
    bool index_form = tag.content() && (tag.is(JsonKind::unsigned_integer) ||
                                        (tag.is(JsonKind::signed_integer) && tag.as_i64() >= 0));
    if (index_form) {
        std::uint64_t i = tag.is(JsonKind::unsigned_integer) ? tag.as_u64() : static_cast<std::uint64_t>(tag.as_i64());
        if (i < variants.size()) return static_cast<std::size_t>(i);
        return std::unexpected(tag.error(msg_invalid_value(
            tag.describe(), fmt::format("variant index 0 <= i < {}", variants.size()))));
    }
    return std::unexpected(tag.error(msg_invalid_type(tag.describe(), "variant identifier")));
}

}  // namespace json_detail

std::string text_read_message(const ReadError& error, const TextDocument& doc) {
    // An error that carries no position is placed at the end of the document's root value, so the
    // message still ends with one.
    return with_text_position(error.message, error.pos.value_or(doc.root.end));
}

}  // namespace kv::base
