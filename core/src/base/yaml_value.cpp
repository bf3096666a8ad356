#include "base/yaml_value.hpp"

#include <unordered_set>

#include "base/read_messages.hpp"

namespace kv::base {

namespace {

Value scalar_value(const YamlNode& n) {
    const ResolvedScalar r = resolve_scalar(n);
    switch (r.kind) {
        case ScalarKind::null: return Value{};
        case ScalarKind::boolean: return Value{r.boolean};
        case ScalarKind::unsigned_integer: return Value{r.u};
        case ScalarKind::signed_integer: return Value{r.i};
        case ScalarKind::floating: return Value{r.f};
        case ScalarKind::text: break;
    }
    return Value{std::string(n.text)};
}

std::string describe_key(const YamlNode& key, const Value& v) {
    if (v.is<std::string>()) return "\"" + v.as<std::string>() + "\"";
    if (key.is_scalar()) return std::string(key.text);
    return key.is_mapping() ? describe_map() : describe_sequence();
}

YamlStatus read_untagged(const YamlIn& in, Value& out);

YamlStatus read_any(const YamlIn& in, Value& out) {
    const YamlNode& n = in.node();
    if (!n.has_user_tag()) return read_untagged(in, out);
    Value inner;
    if (auto r = read_untagged(in, inner); !r) return r;
    std::string_view tag = n.tag;
    if (tag.starts_with('!')) tag.remove_prefix(1);
    out = Value{Tagged{std::string(tag), std::make_shared<const Value>(std::move(inner))}};
    return {};
}

YamlStatus read_untagged(const YamlIn& in, Value& out) {
    const YamlNode& n = in.node();
    if (n.is_scalar()) {
        out = scalar_value(n);
        return {};
    }
    if (n.is_sequence()) {
        ValueList list(n.count);
        for (std::size_t i = 0; i < n.count; ++i) {
            const YamlPath path = in.path().child(i);
            if (auto r = read_any(YamlIn(*n.children[i], path), list[i]); !r) return r;
        }
        out = Value{std::move(list)};
        return {};
    }
    ValueMap map;
    map.reserve(n.count);
    // Text keys are checked for repeats through a set once the mapping is large.
    constexpr std::size_t linear_limit = 16;
    std::unordered_set<std::string_view> text_keys;
    for (std::size_t i = 0; i < n.count; ++i) {
        const YamlNode& key_node = n.key(i);
        const YamlPath key_path = in.path().child(key_node.is_scalar() ? key_node.text : std::string_view("?"));
        Value key;
        if (auto r = read_any(YamlIn(key_node, in.path()), key); !r) return r;
        bool repeated = false;
        if (n.count > linear_limit && key.is<std::string>()) {
            repeated = !text_keys.insert(std::string_view(key_node.text)).second;
        } else {
            for (const auto& [k, v] : map) {
                if (k == key) {
                    repeated = true;
                    break;
                }
            }
        }
        if (repeated) return in.fail(msg_duplicate_entry(describe_key(key_node, key)), key_node.mark);
        Value value;
        if (auto r = read_any(YamlIn(n.value(i), key_path), value); !r) return r;
        map.emplace_back(std::move(key), std::move(value));
    }
    out = Value{std::move(map)};
    return {};
}

void write_value(YamlWriter& w, const Value& value, std::size_t level);

void write_key(YamlWriter& w, const Value& key, std::size_t level) {
    if (key.is<std::string>()) return w.key(key.as<std::string>());
    if (key.is_null()) return w.key_raw("null");
    if (key.is<bool>()) return w.key_raw(key.as<bool>() ? "true" : "false");
    if (key.is<std::uint64_t>()) return w.key_raw(std::to_string(key.as<std::uint64_t>()));
    if (key.is<std::int64_t>()) return w.key_raw(std::to_string(key.as<std::int64_t>()));
    w.begin_complex_key();
    write_value(w, key, level);
    w.end_complex_key();
}

// `level`: the lists, mappings and tags around `value`; past value_max_nesting the write fails.
void write_value(YamlWriter& w, const Value& value, std::size_t level) {
    if (w.failed()) return;
    if (level > value_max_nesting) return w.fail(msg_recursion_limit());
    std::visit(
        [&w, level](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Value::Null>) {
                w.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(v);
            } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                w.integer(v);
            } else if constexpr (std::is_same_v<T, double>) {
                w.floating(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.text(v);
            } else if constexpr (std::is_same_v<T, ValueList>) {
                w.begin_seq();
                for (const Value& item : v) write_value(w, item, level + 1);
                w.end_seq();
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                w.begin_map();
                for (const auto& [k, item] : v) {
                    write_key(w, k, level + 1);
                    write_value(w, item, level + 1);
                }
                w.end_map();
            } else {
                w.tag(v->tag);
                write_value(w, *v->value, level + 1);
            }
        },
        value.v);
}

}  // namespace

YamlStatus yaml_read(const YamlIn& in, Value& out) { return read_any(in, out); }

void yaml_write(YamlWriter& w, const Value& value) { write_value(w, value, 0); }

std::expected<Value, std::string> value_from_yaml(std::string_view text) {
    return read_yaml_document<Value>(text, [](const YamlIn& in, Value& out) { return yaml_read(in, out); });
}

std::expected<std::string, std::string> value_to_yaml(const Value& value) {
    YamlWriter w;
    yaml_write(w, value);
    return w.finish();
}

}  // namespace kv::base
