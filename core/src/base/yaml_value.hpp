#pragma once
// Conversion between YAML nodes and the generic structured value.

#include <expected>
#include <string>
#include <string_view>

#include <memory>

#include "base/value.hpp"
#include "base/yaml_events.hpp"
#include "base/yaml_read.hpp"
#include "base/yaml_write.hpp"

namespace kv::base {

// Any node as a structured value: scalars typed by the resolver (quoted scalars are text),
// sequences, mappings with keys of any kind in document order (a key given twice fails), and a
// tag of the user's own as a Tagged value ("!name" keeps "name", other tags stay whole).
YamlStatus yaml_read(const YamlIn& in, Value& out);

// The value as the YAML that it is: texts by the writer's quoting rules, integers in decimal,
// floating-point numbers in their shortest form.
void yaml_write(YamlWriter& w, const Value& value);

// The value of a document (as yaml_read gives it from the document's node tree) built from the
// stream of its nodes: feed it the nodes of one node and its children (stream_yaml gives a whole
// document), then take the value or the first failure, in yaml_read's words.
class YamlValueBuilder final : public YamlEventSink {
public:
    YamlValueBuilder();
    YamlValueBuilder(const YamlValueBuilder&) = delete;
    YamlValueBuilder& operator=(const YamlValueBuilder&) = delete;
    ~YamlValueBuilder();

    void scalar(const YamlNode& node) override;
    void start(const YamlNode& node) override;
    void end() override;
    void anchor(std::size_t slot) override;
    void alias(std::size_t slot) override;

    std::expected<Value, std::string> finish() &&;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A document's value built from the stream of its nodes, without a node tree of the whole
// document: the value and the failures of yaml_read on the tree that parse_yaml gives.
std::expected<Value, std::string> value_from_yaml(std::string_view text);
std::expected<std::string, std::string> value_to_yaml(const Value& value);

}  // namespace kv::base
