#include "import/yaml_json.hpp"

#include <iterator>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_ordered.hpp"
#include "base/json_structured.hpp"
#include "base/value.hpp"
#include "base/yaml_events.hpp"
#include "base/yaml_node.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_value.hpp"

namespace kv::import {

namespace {

using nlohmann::ordered_json;


// A collection key's YAML text without its last line feeds; empty when the key is no value.
std::string key_text_of_value(const std::expected<base::Value, std::string>& value) {
    if (!value) return {};
    auto text = base::value_to_yaml(*value);
    if (!text) return {};
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return std::move(*text);
}

ordered_json json_of_scalar(const base::YamlNode& node) {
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

// The parser bounds the nesting of collections (YamlLimits::max_depth), so the recursion here is
// bounded by it as well.
std::string yaml_key_text(const base::YamlNode& key) {
    if (key.is_scalar()) return std::string(key.text);
    const base::YamlPath root;
    base::Value value;
    if (auto r = base::yaml_read(base::YamlIn(key, root), value); !r) return {};
    return key_text_of_value(std::move(value));
}

ordered_json to_json(const base::YamlNode& node) {
    if (node.is_scalar()) return json_of_scalar(node);
    if (node.is_sequence()) {
        ordered_json list = ordered_json::array();
        for (const base::YamlNode* item : node.items()) list.push_back(to_json(*item));
        return list;
    }
    base::OrderedObjectBuilder object;
    for (std::size_t i = 0; i < node.count; ++i) object.set(yaml_key_text(node.key(i)), to_json(node.value(i)));
    return std::move(object).finish();
}

// Builds the ordered JSON value of a document from the stream of its nodes, as to_json builds it
// from the node tree, without that tree: the items and members of the open collections wait on
// two stacks and each collection takes exactly its own when it ends. A collection that is a key
// is read as a structured value (its YAML text names the member). What this cannot build without
// the tree (an alias inside a collection key of an anchor from outside it, an alias of a collection
// as a key, an alias of an anchor set inside a key) is noted, and the document is then read
// through the tree.
class JsonFromYamlEvents final : public base::YamlEventSink {
public:
    void scalar(const base::YamlNode& n) override {
        last_scalar_node_ = n;
        last_scalar_ = true;
        key_ended_ = false;
        if (needs_tree_) return;
        if (key_) return key_->scalar(n);
        if (in_key_position()) return add_key(std::string(n.text));
        place(json_of_scalar(n));
    }

    void start(const base::YamlNode& n) override {
        last_scalar_ = false;
        key_ended_ = false;
        if (needs_tree_) return;
        if (key_) {
            ++key_depth_;
            return key_->start(n);
        }
        if (in_key_position()) {
            key_ = std::make_unique<base::YamlValueBuilder>();
            key_depth_ = 1;
            ++keys_read_;
            return key_->start(n);
        }
        OpenJson open;
        open.kind = n.kind;
        open.first = n.is_mapping() ? members_.size() : items_.size();
        open_.push_back(std::move(open));
    }

    void end() override {
        last_scalar_ = false;
        key_ended_ = false;
        if (needs_tree_) return;
        if (key_) {
            key_->end();
            if (--key_depth_ > 0) return;
            std::string text = key_text_of_value(std::move(*key_).finish());
            key_.reset();
            add_key(std::move(text));
            key_ended_ = true;
            return;
        }
        OpenJson open = std::move(open_.back());
        open_.pop_back();
        ordered_json v;
        if (open.kind == base::YamlKind::sequence) {
            const auto first = items_.begin() + static_cast<std::ptrdiff_t>(open.first);
            v = ordered_json::array();
            v.get_ref<ordered_json::array_t&>() =
                ordered_json::array_t(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
            items_.erase(first, items_.end());
        } else {
            const auto first = members_.begin() + static_cast<std::ptrdiff_t>(open.first);
            ordered_json::object_t object;
            auto& container = static_cast<ordered_json::object_t::Container&>(object);
            container.reserve(static_cast<std::size_t>(members_.end() - first));
            for (auto it = first; it != members_.end(); ++it) container.emplace_back(std::move(it->first), std::move(it->second));
            members_.erase(first, members_.end());
            v = ordered_json::object();
            v.get_ref<ordered_json::object_t&>() = std::move(object);
        }
        place(std::move(v));
    }

    void anchor(std::size_t slot) override {
        if (needs_tree_) return;
        if (anchored_.size() <= slot) anchored_.resize(slot + 1);
        AnchoredJson& a = anchored_[slot];
        a.scalar = last_scalar_;
        a.text = last_scalar_ ? std::string(last_scalar_node_.text) : std::string();
        if (key_ || key_ended_) {
            // Set inside a collection key, or on the key itself: its value is known only there.
            if (key_) key_->anchor(slot);
            a.in_key = keys_read_;
            a.value = nullptr;
        } else {
            // A scalar that is a key was placed as a name only.
            a.in_key = 0;
            a.value = last_ ? *last_ : json_of_scalar(last_scalar_node_);
        }
    }

    void alias(std::size_t slot) override {
        last_scalar_ = false;
        key_ended_ = false;
        if (needs_tree_) return;
        const AnchoredJson& a = anchored_[slot];
        if (key_) {
            if (a.in_key != keys_read_) needs_tree_ = true;
            else key_->alias(slot);
            return;
        }
        if (in_key_position()) {
            if (!a.scalar) needs_tree_ = true;
            else add_key(a.text);
            return;
        }
        if (a.in_key != 0) {
            needs_tree_ = true;
            return;
        }
        place(ordered_json(a.value));
    }

    bool needs_tree() const { return needs_tree_; }
    ordered_json finish() && { return std::move(root_); }

private:
    struct OpenJson {
        base::YamlKind kind = base::YamlKind::sequence;
        std::size_t first = 0;  // its first item or member on the stack
        // A mapping whose key is read waits for the value of member `member`.
        bool has_key = false;
        std::size_t member = 0;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> places;  // once it has many members
    };
    struct AnchoredJson {
        ordered_json value;
        bool scalar = false;
        std::string text;     // a scalar's characters
        std::size_t in_key = 0;  // the collection key (counted from 1) it was set in, or 0
    };

    // A repeated key is looked up through a map of places once a mapping has this many members.
    static constexpr std::size_t linear_members = 16;

    bool in_key_position() const {
        return !open_.empty() && open_.back().kind == base::YamlKind::mapping && !open_.back().has_key;
    }

    void place(ordered_json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            last_ = &root_;
            return;
        }
        OpenJson& top = open_.back();
        if (top.kind == base::YamlKind::sequence) {
            items_.push_back(std::move(v));
            last_ = &items_.back();
            return;
        }
        ordered_json& slot = members_[top.member].second;
        slot = std::move(v);
        top.has_key = false;
        last_ = &slot;
    }

    // A new key goes last; a repeated key keeps its first place and takes the last value.
    void add_key(std::string key) {
        OpenJson& top = open_.back();
        const std::size_t count = members_.size() - top.first;
        std::size_t at = members_.size();
        if (top.places) {
            auto [it, fresh] = top.places->try_emplace(key, members_.size());
            at = it->second;
        } else {
            for (std::size_t i = top.first; i < members_.size(); ++i) {
                if (members_[i].first == key) {
                    at = i;
                    break;
                }
            }
            if (at == members_.size() && count + 1 > linear_members) {
                top.places = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = top.first; i < members_.size(); ++i) top.places->emplace(members_[i].first, i);
                top.places->emplace(key, members_.size());
            }
        }
        if (at == members_.size()) members_.emplace_back(std::move(key), ordered_json());
        top.has_key = true;
        top.member = at;
        last_ = nullptr;
    }

    std::vector<OpenJson> open_;
    std::vector<ordered_json> items_;
    std::vector<std::pair<std::string, ordered_json>> members_;
    std::vector<AnchoredJson> anchored_;
    ordered_json root_;
    ordered_json* last_ = nullptr;  // the value placed last, until the next is placed
    base::YamlNode last_scalar_node_;  // the scalar given last, for its anchor (its text lives as long)
    bool last_scalar_ = false;
    std::unique_ptr<base::YamlValueBuilder> key_;  // the collection key being read
    std::size_t key_depth_ = 0;
    bool key_ended_ = false;  // the node given last was a collection key
    std::size_t keys_read_ = 0;
    bool needs_tree_ = false;
};

}  // namespace

std::expected<ordered_json, std::string> json_from_yaml_tree(std::string_view text) {
    auto doc = base::parse_yaml(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return to_json(doc->root());
}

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
    {
        JsonFromYamlEvents builder;
        if (auto r = base::stream_yaml(text, builder); !r) return std::unexpected(std::move(r.error()));
        if (!builder.needs_tree()) return std::move(builder).finish();
    }
    return json_from_yaml_tree(text);
}

}  // namespace kv::import
