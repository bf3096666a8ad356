#pragma once
// A YAML document read as a stream of nodes in document order, for readers that build their own
// values while the parser goes instead of from a node tree of the whole document. The stream
// keeps the document reader's rules: one document, the same messages and positions, the same
// nesting limit, and aliases replaying at most what YamlLimits allows.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/yaml_node.hpp"

namespace kv::base {

// Receives the nodes of a document. A mapping's children come as key, value, key, value, ... A
// node given to a call (its text and tag too) lives for that call only.
class YamlEventSink {
public:
    // A scalar; `node` has its kind, style, tag, mark and text.
    virtual void scalar(const YamlNode& node) = 0;
    // A sequence or mapping begins; `node` has its kind, style, tag and mark, no children.
    virtual void start(const YamlNode& node) = 0;
    // The innermost open sequence or mapping ends.
    virtual void end() = 0;
    // The node that has just ended (a scalar given last, or the collection just ended) carries an
    // anchor, kept as `slot`: a later alias of that slot replays it. An anchor defined again
    // takes the same slot, whose node is the newer one from then on.
    virtual void anchor(std::size_t slot) = 0;
    // An alias: the node kept in `slot`, again, where the alias stands.
    virtual void alias(std::size_t slot) = 0;

protected:
    ~YamlEventSink() = default;
};

// Parses exactly one document as parse_yaml does and gives its nodes to `sink`; an input without
// a document gives one empty plain scalar. Fails with parse_yaml's message for the same text; the
// sink has then seen the nodes before the fault.
std::expected<void, std::string> stream_yaml(std::string_view text, YamlEventSink& sink, const YamlLimits& limits = {});

}  // namespace kv::base
