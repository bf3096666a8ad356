#include "import/yaml_json.hpp"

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

std::expected<json, std::string> json_from_yaml(std::string_view text) {
    auto doc = base::parse_yaml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(doc->root());
}

}  // namespace kv::import
