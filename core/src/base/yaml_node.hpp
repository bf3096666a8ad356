#pragma once
// The YAML node tree: one parsed document with marks, tags and styles. Aliases are followed
// while parsing and share the anchored node instead of copying it, so the tree is a DAG whose
// nodes live in one arena owned by the document.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kv::base {

// 0-based line and column, as the parser counts them; messages show them 1-based.
struct YamlMark {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

enum class YamlKind : std::uint8_t { scalar, sequence, mapping };

enum class YamlStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded, block, flow };

inline constexpr std::string_view yaml_core_tag_prefix = "tag:yaml.org,2002:";

struct YamlNode {
    YamlKind kind = YamlKind::scalar;
    YamlStyle style = YamlStyle::plain;
    std::uint16_t height = 0;       // nesting of collections below and including this node
    std::uint32_t count = 0;        // sequence items, or mapping entries
    // What an alias of this node replays (see YamlLimits): its nodes and the bytes of their texts
    // and tags, each capped just above its limit.
    std::uint32_t replay_nodes = 0;
    std::uint32_t replay_bytes = 0;
    YamlMark mark;
    std::string_view tag;           // resolved tag ("!name", "tag:yaml.org,2002:str", "!"), empty when none
    std::string_view text;          // scalar content
    const YamlNode* const* children = nullptr;  // sequence: items; mapping: key, value, key, value, ...

    bool is_scalar() const { return kind == YamlKind::scalar; }
    bool is_sequence() const { return kind == YamlKind::sequence; }
    bool is_mapping() const { return kind == YamlKind::mapping; }
    bool is_plain() const { return kind == YamlKind::scalar && style == YamlStyle::plain; }
    // A tag that is neither absent, nor the non-specific "!", nor one of the core schema.
    bool has_user_tag() const { return !tag.empty() && tag != "!" && !tag.starts_with(yaml_core_tag_prefix); }
    // A plain scalar without a tag and without characters: the empty value of a key.
    bool is_empty_value() const { return is_plain() && tag.empty() && text.empty(); }

    std::span<const YamlNode* const> items() const { return {children, count}; }
    const YamlNode& key(std::size_t i) const { return *children[2 * i]; }
    const YamlNode& value(std::size_t i) const { return *children[2 * i + 1]; }
};

// Aliases replay their anchored node wherever they stand, so a small text can stand for a huge
// tree, and whatever reads the document (a value built from it, a reply written from it) makes
// every replayed node again and holds its text again. What all the aliases of a document replay
// is bounded by that cost: the nodes made (each scalar, sequence and mapping, the key and the
// value of an entry counted apart) and the bytes of the texts and tags held. Nodes written out in
// the text are not counted: a document without aliases is bounded by its size alone. The bounds
// are above what the largest public API descriptions hold written out (99 MB of JSON: 4.2 million
// nodes, 85 MB of text), and far above what real documents share: an API description whose 1,000
// operations share one block of nine answers with example bodies replays some 280,000 nodes and
// 10 MB of text.
struct YamlLimits {
    std::size_t max_depth = 128;                 // nested collections, aliases counted where they stand
    std::uint32_t max_alias_nodes = 8u << 20;    // nodes that aliases replay, in all
    std::uint32_t max_alias_bytes = 128u << 20;  // bytes of text and tags that aliases replay, in all
};

class YamlArena;

class YamlDocument {
public:
    YamlDocument(YamlDocument&&) noexcept;
    YamlDocument& operator=(YamlDocument&&) noexcept;
    ~YamlDocument();

    const YamlNode& root() const { return *root_; }

private:
    friend std::expected<YamlDocument, std::string> parse_yaml(std::string_view, const YamlLimits&);
    YamlDocument(std::unique_ptr<YamlArena> arena, const YamlNode* root);

    std::unique_ptr<YamlArena> arena_;
    const YamlNode* root_;
};

// Parses exactly one document (an input without any reads as one empty plain scalar); a leading
// UTF-8 byte order mark is read as nothing, and positions count from the character after it. Fails
// with the parser's message, "recursion limit exceeded", "aliases expand past {} nodes" or
// "aliases expand past {} MiB of text" (msg_alias_limit: aliases replaying more than the limits
// allow), or "deserializing from YAML containing more than one document is not supported"; every
// message ends with " at line L column C" (1-based) where a position is known.
std::expected<YamlDocument, std::string> parse_yaml(std::string_view text, const YamlLimits& limits = {});

// " at line L column C" with the mark shown 1-based.
std::string yaml_position(YamlMark mark);

}  // namespace kv::base
