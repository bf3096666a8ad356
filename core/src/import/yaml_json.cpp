#include "import/yaml_json.hpp"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_ordered.hpp"
#include "base/json_structured.hpp"
#include "base/value.hpp"
#include "base/yaml_node.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"

namespace kv::import {

namespace {

using nlohmann::ordered_json;

std::string key_text(const base::YamlNode& key) {
    if (key.is_scalar()) return std::string(key.text);
    const base::YamlPath root;
    base::Value value;
    if (!base::yaml_read(base::YamlIn(key, root), value)) return {};
    auto text = base::value_to_yaml(value);
    if (!text) return {};
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return std::move(*text);
}

// The parser bounds the nesting of collections (YamlLimits::max_depth), so the recursion here is
// bounded by it as well.
ordered_json to_json(const base::YamlNode& node) {
    if (node.is_scalar()) {
        const base::ResolvedScalar r = base::resolve_scalar(node);
        switch (r.kind) {
            case base::ScalarKind::null: return ordered_json(nullptr);
            case base::ScalarKind::boolean: return ordered_json(r.boolean);
            case base::ScalarKind::unsigned_integer: return ordered_json(r.u);
            case base::ScalarKind::signed_integer: return ordered_json(r.i);
            case base::ScalarKind::floating: return ordered_json(r.f);
            case base::ScalarKind::text: break;
        }
        return ordered_json(std::string(node.text));
    }
    if (node.is_sequence()) {
        ordered_json list = ordered_json::array();
        for (const base::YamlNode* item : node.items()) list.push_back(to_json(*item));
        return list;
    }
    base::OrderedObjectBuilder object;
    for (std::size_t i = 0; i < node.count; ++i) object.set(key_text(node.key(i)), to_json(node.value(i)));
    return std::move(object).finish();
}

}  // namespace

// A value read from JSON text nests at most json_max_depth levels, which bounds the recursion.
ordered_json json_from_structured(base::Value&& value) {
    return std::visit(
        [](auto&& v) -> ordered_json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, base::Value::Null>) {
                return ordered_json(nullptr);
            } else if constexpr (std::is_same_v<T, base::ValueList>) {
                ordered_json list = ordered_json::array();
                list.get_ref<ordered_json::array_t&>().reserve(v.size());
                for (base::Value& item : v) list.push_back(json_from_structured(std::move(item)));
                base::ValueList().swap(v);
                return list;
            } else if constexpr (std::is_same_v<T, base::ValueMap>) {
                // The JSON reader left each key once, so members are appended as they come.
                base::OrderedObjectBuilder object;
                for (auto& [key, item] : v) {
                    std::string name = key.template is<std::string>() ? std::move(key.template as<std::string>()) : std::string();
                    object.append(std::move(name), json_from_structured(std::move(item)));
                }
                base::ValueMap().swap(v);
                return std::move(object).finish();
            } else if constexpr (std::is_same_v<T, base::TaggedBox>) {
                return json_from_structured(base::Value(*v->value));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return ordered_json(std::move(v));
            } else {
                return ordered_json(v);
            }
        },
        std::move(value.v));
}

std::expected<ordered_json, std::string> ordered_json_from_text(std::string_view text) {
    auto value = base::parse_json_structured(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return json_from_structured(std::move(*value));
}

std::expected<ordered_json, std::string> json_from_yaml(std::string_view text) {
    auto doc = base::parse_yaml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(doc->root());
}

}  // namespace kv::import
