#include "import/yaml_json.hpp"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/value.hpp"
#include "base/yaml_node.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"

namespace kv::import {

namespace {

using nlohmann::json;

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
json to_json(const base::YamlNode& node) {
    if (node.is_scalar()) {
        const base::ResolvedScalar r = base::resolve_scalar(node);
        switch (r.kind) {
            case base::ScalarKind::null: return json(nullptr);
            case base::ScalarKind::boolean: return json(r.boolean);
            case base::ScalarKind::unsigned_integer: return json(r.u);
            case base::ScalarKind::signed_integer: return json(r.i);
            case base::ScalarKind::floating: return json(r.f);
            case base::ScalarKind::text: break;
        }
        return json(std::string(node.text));
    }
    if (node.is_sequence()) {
        json list = json::array();
        for (const base::YamlNode* item : node.items()) list.push_back(to_json(*item));
        return list;
    }
    json object = json::object();
    for (std::size_t i = 0; i < node.count; ++i) object[key_text(node.key(i))] = to_json(node.value(i));
    return object;
}

}  // namespace

// A value read from JSON text nests at most json_max_depth levels, which bounds the recursion.
json json_from_structured(base::Value&& value) {
    return std::visit(
        [](auto&& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, base::Value::Null>) {
                return json(nullptr);
            } else if constexpr (std::is_same_v<T, base::ValueList>) {
                json list = json::array();
                list.get_ref<json::array_t&>().reserve(v.size());
                for (base::Value& item : v) list.push_back(json_from_structured(std::move(item)));
                base::ValueList().swap(v);
                return list;
            } else if constexpr (std::is_same_v<T, base::ValueMap>) {
                json object = json::object();
                for (auto& [key, item] : v) {
                    std::string name = key.template is<std::string>() ? std::move(key.template as<std::string>()) : std::string();
                    object[std::move(name)] = json_from_structured(std::move(item));
                }
                base::ValueMap().swap(v);
                return object;
            } else if constexpr (std::is_same_v<T, base::TaggedBox>) {
                return json_from_structured(base::Value(*v->value));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return json(std::move(v));
            } else {
                return json(v);
            }
        },
        std::move(value.v));
}

std::expected<json, std::string> json_from_yaml(std::string_view text) {
    auto doc = base::parse_yaml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(doc->root());
}

}  // namespace kv::import
