/*
 * Turns YAML into a Value by two routes and writes a Value back as YAML. read_any and
 * read_untagged walk a node tree, while ValueFromYamlEvents assembles the value from a stream of
 * events, fed by stream_yaml or through YamlValueBuilder; both share scalar_value and refuse a
 * repeated key. The event route keeps its first failure, ignores later events and reports only in
 * finish(), which therefore comes last. Writing recurses through write_yaml_node_value and leaves
 * failures in the YamlWriter.
 */
#include "base/yaml_value.hpp"

#include <iterator>
#include <memory>
#include <unordered_set>

#include "base/read_messages.hpp"
#include "base/yaml_events.hpp"

namespace kv::base {

namespace {

// A tag of the user's own is not kept here; callers that need it wrap the result themselves.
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

// A scalar that is not text is shown as it was written, so a repeated key 0x10 is reported as 0x10
// and not as 16.
std::string describe_key(const YamlNode& key, const Value& v) {
    if (v.is<std::string>()) return "\"" + v.as<std::string>() + "\"";
    if (key.is_scalar()) return std::string(key.text);
    return key.is_mapping() ? describe_map() : describe_sequence();
}

// Declared ahead because it and read_any call each other for nested nodes.
YamlStatus read_untagged(const YamlIn& in, Value& out);

// The content is read first as if untagged, then wrapped with the tag less one leading "!", so
// "!GET" is stored as "GET". Tags are handled here at every depth because items, keys and values
// all come back through this function.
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
        // The list gets its full size at once, so items are read straight into their places.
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
        // This path is for the entry's value. A sequence or mapping used as a key has no
        // characters to show and appears as "?".
        const YamlPath key_path = in.path().child(key_node.is_scalar() ? key_node.text : std::string_view("?"));
        Value key;
        // The key is read under the mapping's own path, since no entry name exists until the key
        // is known.
        if (auto r = read_any(YamlIn(key_node, in.path()), key); !r) return r;
        bool repeated = false;
        // A string key here comes from an untagged scalar, so its node's text equals its value.
        // The set views the node's text because the key itself is moved into the map below, which
        // could leave a view of it dangling. Other keys are compared with all earlier entries even
        // in a large mapping.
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
        // The mark is that of the second occurrence, and its value is never read.
        if (repeated) return in.fail(msg_duplicate_entry(describe_key(key_node, key)), key_node.mark);
        Value value;
        if (auto r = read_any(YamlIn(n.value(i), key_path), value); !r) return r;
        map.emplace_back(std::move(key), std::move(value));
    }
    out = Value{std::move(map)};
    return {};
}

Value tagged_yaml_value(std::string_view tag, Value inner) {
    if (tag.starts_with('!')) tag.remove_prefix(1);
    return Value{Tagged{std::string(tag), std::make_shared<const Value>(std::move(inner))}};
}

// What a mapping's key tells beyond its value: where it stands, what kind of node it is, and a
// scalar's characters (which name the key in paths and messages).
struct YamlKeyFacts {
    YamlMark mark;
    YamlKind kind = YamlKind::scalar;
    // Only a view: it must be copied to outlive the event it came with, as anchor() does.
    std::string_view text;
};

// The places of a mapping's text keys in the entries being built, looked up by their text.
struct EntryTextHash {
    // Points at the vector object and not at its elements, so the set stays usable when the
    // entries are reallocated.
    const ValueMap* entries;
    // Only positions whose key is text may be hashed or compared, as the key is read as a string
    // without a check.
    std::size_t operator()(std::size_t i) const {
        return std::hash<std::string_view>{}((*entries)[i].first.as<std::string>());
    }
};
struct EntryTextEqual {
    const ValueMap* entries;
    bool operator()(std::size_t a, std::size_t b) const {
        return (*entries)[a].first.as<std::string>() == (*entries)[b].first.as<std::string>();
    }
};
using EntryTextSet = std::unordered_set<std::size_t, EntryTextHash, EntryTextEqual>;

// Builds a document's value from the stream of its nodes, the same value and the same first
// failure as read_any on the document's node tree, without that tree: the items and entries of
// the open collections wait on two stacks and each collection takes exactly its own when it
// ends. An anchored node's value is kept for its aliases, which copy it. Importing the YAML form
// of a 99 MB OpenAPI document (109 MB) peaks at 375 MiB so, at 738 MiB through the node tree,
// with the text, the tree and the value held together (bench_import_openapi, import_source,
// taskset -c 0,1).
class ValueFromYamlEvents : public YamlEventSink {
public:
    // The value is complete at once, so it is wrapped if tagged and placed without opening
    // anything.
    void scalar(const YamlNode& n) override {
        if (failed_) return;
        Value v = scalar_value(n);
        if (n.has_user_tag()) v = tagged_yaml_value(n.tag, std::move(v));
        place(std::move(v), YamlKeyFacts{n.mark, n.kind, n.text});
    }

    void start(const YamlNode& n) override {
        if (failed_) return;
        OpenValue open;
        open.kind = n.kind;
        open.mark = n.mark;
        // Everything from this position up will belong to the new collection. With three items
        // already waiting, a new sequence gets first = 3 and leaves those three to its parents.
        open.first = n.is_mapping() ? entries_.size() : items_.size();
        if (n.has_user_tag()) {
            open.tagged = true;
            // Copied into the open collection, which needs the tag only when it ends, many events
            // later.
            open.tag = n.tag;
        }
        open_.push_back(std::move(open));
    }

    void end() override {
        if (failed_) return;
        // Taken off before the value is placed, so that place() sees the parent as the innermost
        // collection.
        OpenValue open = std::move(open_.back());
        open_.pop_back();
        Value v;
        if (open.kind == YamlKind::sequence) {
            // For [a, [b, c]] the stack holds a, b, c when the inner sequence ends with first = 1.
            // It takes b and c, a stays, and the finished list is then pushed as the second item
            // of the outer one.
            const auto first = items_.begin() + static_cast<std::ptrdiff_t>(open.first);
            v = Value{ValueList(std::make_move_iterator(first), std::make_move_iterator(items_.end()))};
            items_.erase(first, items_.end());
        } else {
            const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(open.first);
            v = Value{ValueMap(std::make_move_iterator(first), std::make_move_iterator(entries_.end()))};
            entries_.erase(first, entries_.end());
        }
        if (open.tagged) v = tagged_yaml_value(open.tag, std::move(v));
        // The mark and kind of the start are passed on because the finished collection may itself
        // be a mapping's key.
        place(std::move(v), YamlKeyFacts{open.mark, open.kind, {}});
    }

    // Applies to the value placed last, so it must follow its node before another value is placed.
    // The value and its text are copied, since last_ points into storage that later events move or
    // erase.
    void anchor(std::size_t slot) override {
        if (failed_) return;
        if (anchored_.size() <= slot) anchored_.resize(slot + 1);
        anchored_[slot] = AnchoredValue{*last_, last_facts_.mark, last_facts_.kind, std::string(last_facts_.text)};
    }

    // The slot must have been filled by anchor() before. The copy carries the anchored node's
    // mark, so a repeated key given through an alias is reported where the anchored node stands.
    void alias(std::size_t slot) override {
        if (failed_) return;
        const AnchoredValue& a = anchored_[slot];
        place(Value(a.value), YamlKeyFacts{a.mark, a.kind, a.text});
    }

    // Moves the result or the error out, so it can be called once, after the last event.
    std::expected<Value, std::string> finish() && {
        if (failed_) return std::unexpected(std::move(error_));
        return std::move(root_);
    }

private:
    struct OpenValue {
        YamlKind kind = YamlKind::sequence;
        YamlMark mark;
        bool tagged = false;
        std::string tag;
        std::size_t first = 0;  // its first item or entry on the stack
        std::size_t count = 0;  // items, or entries with their key read
        // A mapping whose key is read waits for the value of entry `entry`; a key that is a
        // scalar but no text names the value in paths by its characters, kept in key_name.
        bool has_key = false;
        // A position and not a pointer, because entries_ grows while a nested value is being
        // built.
        std::size_t entry = 0;
        bool key_is_scalar = false;
        std::string key_name;
        std::unique_ptr<EntryTextSet> text_keys;  // once the mapping has many entries
    };
    struct AnchoredValue {
        Value value;
        YamlMark mark;
        YamlKind kind = YamlKind::scalar;
        // Owned here, unlike the view in YamlKeyFacts, because an alias may come long after the
        // anchored node.
        std::string text;
    };

    // Text keys are looked up through a set once a mapping has this many entries.
    static constexpr std::size_t linear_keys = 16;

    // Puts a finished value where the innermost open collection expects it: the root when none is
    // open, the next item of a sequence, or in a mapping the key and the value by turns, with
    // has_key telling which is due.
    void place(Value v, const YamlKeyFacts& facts) {
        last_facts_ = facts;
        if (open_.empty()) {
            root_ = std::move(v);
            last_ = &root_;
            return;
        }
        OpenValue& top = open_.back();
        if (top.kind == YamlKind::sequence) {
            items_.push_back(std::move(v));
            ++top.count;
            last_ = &items_.back();
        } else if (top.has_key) {
            // Entries of mappings nested in this value were erased when they ended, so the
            // position noted by add_key still names the right entry.
            entries_[top.entry].second = std::move(v);
            top.has_key = false;
            last_ = &entries_[top.entry].second;
        } else {
            add_key(top, std::move(v), facts);
        }
    }

    // Appends an entry with a null value that place() fills later. Unlike the tree reader, the
    // total number of entries is not known here, so the change from scanning to the set depends on
    // those seen so far: the first 16 keys are scanned for, and the set serves text keys from the
    // 17th on.
    void add_key(OpenValue& top, Value key, const YamlKeyFacts& facts) {
        const bool text = key.is<std::string>();
        bool repeated = false;
        if (text && top.count >= linear_keys) {
            if (!top.text_keys) {
                top.text_keys = std::make_unique<EntryTextSet>(2 * linear_keys, EntryTextHash{&entries_},
                                                               EntryTextEqual{&entries_});
                // Brings in the text keys that were added by scanning. Keys of other kinds are
                // left out, as they can never equal a text key.
                for (std::size_t i = top.first; i < entries_.size(); ++i) {
                    if (entries_[i].first.is<std::string>()) top.text_keys->insert(i);
                }
            }
            // The entry has to be appended before the insertion, because the set hashes a position
            // by reading the key stored there.
            entries_.emplace_back(std::move(key), Value{});
            repeated = !top.text_keys->insert(entries_.size() - 1).second;
        } else {
            // The scan comes before the append; otherwise the key would be found equal to itself.
            for (std::size_t i = top.first; i < entries_.size() && !repeated; ++i) repeated = entries_[i].first == key;
            entries_.emplace_back(std::move(key), Value{});
        }
        const Value& stored = entries_.back().first;
        if (repeated) {
            std::string described = text ? "\"" + stored.as<std::string>() + "\""
                                    : facts.kind == YamlKind::scalar ? std::string(facts.text)
                                    : facts.kind == YamlKind::mapping ? describe_map()
                                                                      : describe_sequence();
            fail(msg_duplicate_entry(described), facts.mark);
            return;
        }
        ++top.count;
        top.has_key = true;
        top.entry = entries_.size() - 1;
        top.key_is_scalar = facts.kind == YamlKind::scalar;
        // A text key is named from its stored entry, so only other scalars need their characters
        // kept: for 0x10 the entry holds the number 16 and key_name the text "0x10".
        if (top.key_is_scalar && !text) top.key_name.assign(facts.text);
        last_ = &entries_.back().first;
    }

    // Fails as the innermost open mapping's reader would: its key path, the message, the mark.
    void fail(std::string_view message, YamlMark mark) {
        std::vector<YamlPath> chain;
        // Each step points at its parent inside this vector, so it must not reallocate. The root
        // and at most one step for each open collection fit the reserved size.
        chain.reserve(open_.size() + 1);
        chain.emplace_back();
        // The innermost mapping adds no step, as the path leads to the mapping that holds the
        // repeated key. If that mapping is the third item of a list under "a", the steps are "a"
        // and 2, giving "a[2]".
        for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
            const OpenValue& o = open_[i];
            if (o.kind == YamlKind::sequence) {
                // The count covers finished items only, so it is the zero-based index of the item
                // being read.
                chain.push_back(chain.back().child(o.count));
            } else if (o.has_key) {
                // A mapping still reading a collection as its key adds no step, which matches
                // read_any being given the mapping's own path for keys.
                const Value& key = entries_[o.entry].first;
                const std::string_view name = !o.key_is_scalar     ? std::string_view("?")
                                              : key.is<std::string>() ? std::string_view(key.as<std::string>())
                                                                      : std::string_view(o.key_name);
                chain.push_back(chain.back().child(name));
            }
        }
        std::string out = yaml_path_text(chain.back());
        if (!out.empty()) out += ": ";
        out += message;
        out += yaml_position(mark);
        error_ = std::move(out);
        failed_ = true;
    }

    std::vector<OpenValue> open_;
    std::vector<Value> items_;
    ValueMap entries_;
    // Indexed by anchor slot; a slot used again takes the newer value.
    std::vector<AnchoredValue> anchored_;
    Value root_;
    Value* last_ = nullptr;  // the value placed last, until the next is placed
    YamlKeyFacts last_facts_;
    bool failed_ = false;
    std::string error_;
};

// Declared ahead because write_key needs it for keys that are not simple scalars, and it calls
// write_key for mappings.
void write_yaml_node_value(YamlWriter& w, const Value& value, std::size_t level);

// Null, booleans, integers and text are written as simple keys. Floating-point numbers, lists,
// mappings and tagged values take the complex form, and `level` is already that of the key, so
// nesting inside keys counts towards the limit.
void write_key(YamlWriter& w, const Value& key, std::size_t level) {
    if (key.is<std::string>()) return w.key(key.as<std::string>());
    if (key.is_null()) return w.key_raw("null");
    if (key.is<bool>()) return w.key_raw(key.as<bool>() ? "true" : "false");
    if (key.is<std::uint64_t>()) return w.key_raw(std::to_string(key.as<std::uint64_t>()));
    if (key.is<std::int64_t>()) return w.key_raw(std::to_string(key.as<std::int64_t>()));
    w.begin_complex_key();
    write_yaml_node_value(w, key, level);
    w.end_complex_key();
}

// `level`: the lists, mappings and tags around `value`; past value_max_nesting the write fails.
void write_yaml_node_value(YamlWriter& w, const Value& value, std::size_t level) {
    // After a failure the calls still pending in the recursion return here without writing more
    // values.
    if (w.failed()) return;
    // The outermost value has level 0, so one at exactly value_max_nesting is still written and
    // the next level fails.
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
                for (const Value& item : v) write_yaml_node_value(w, item, level + 1);
                w.end_seq();
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                w.begin_map();
                for (const auto& [k, item] : v) {
                    write_key(w, k, level + 1);
                    write_yaml_node_value(w, item, level + 1);
                }
                w.end_map();
            } else {
                // What remains is a tagged value. The tag goes out before its content and takes up
                // one level of its own, so a chain of tags is bounded too.
                w.tag(v->tag);
                write_yaml_node_value(w, *v->value, level + 1);
            }
        },
        value.v);
}

}  // namespace

YamlStatus yaml_read(const YamlIn& in, Value& out) { return read_any(in, out); }

void yaml_write(YamlWriter& w, const Value& value) { write_yaml_node_value(w, value, 0); }

class YamlValueBuilder::Impl final : public ValueFromYamlEvents {};

YamlValueBuilder::YamlValueBuilder() : impl_(std::make_unique<Impl>()) {}
// Defined where Impl is complete, as unique_ptr needs that to delete it.
YamlValueBuilder::~YamlValueBuilder() = default;
void YamlValueBuilder::scalar(const YamlNode& node) { impl_->scalar(node); }
void YamlValueBuilder::start(const YamlNode& node) { impl_->start(node); }
void YamlValueBuilder::end() { impl_->end(); }
void YamlValueBuilder::anchor(std::size_t slot) { impl_->anchor(slot); }
void YamlValueBuilder::alias(std::size_t slot) { impl_->alias(slot); }
std::expected<Value, std::string> YamlValueBuilder::finish() && { return std::move(*impl_).finish(); }

// A failure of stream_yaml wins over one kept in the builder: the events return nothing, so a
// repeated key does not stop the stream, and a syntax error further down is the one reported.
std::expected<Value, std::string> value_from_yaml(std::string_view text) {
    ValueFromYamlEvents builder;
    if (auto r = stream_yaml(text, builder); !r) return std::unexpected(std::move(r.error()));
    return std::move(builder).finish();
}

// yaml_write returns nothing; a failure such as nesting that is too deep stays in the writer until
// finish().
std::expected<std::string, std::string> value_to_yaml(const Value& value) {
    YamlWriter w;
    yaml_write(w, value);
    return w.finish();
}

}  // namespace kv::base
