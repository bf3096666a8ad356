#include "model/collection_meta_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::base {

ReadResult<model::Latency> JsonReader<model::Latency>::read(const NodeView& v) {
    return read_untagged<model::Latency>(
        v, "Latency",
        [](const NodeView& c) -> ReadResult<model::Latency> {
            auto fixed = read_node<std::uint64_t>(c);
            if (!fixed) return std::unexpected(std::move(fixed.error()));
            return model::Latency(*fixed);
        },
        [](const NodeView& c) -> ReadResult<model::Latency> {
            auto range = read_record<model::LatencyRange>(c, RecordForms::object_only);
            if (!range) return std::unexpected(std::move(range.error()));
            return model::Latency(*range);
        });
}

}  // namespace kv::base

namespace kv::model {

std::expected<CollectionMeta, std::string> collection_meta_from_value(const nlohmann::json& value) {
    return base::read_json<CollectionMeta>(value);
}

std::expected<MockRules, std::string> mock_rules_from_value(const nlohmann::json& value) {
    return base::read_json<MockRules>(value);
}

std::expected<Latency, std::string> latency_from_value(const nlohmann::json& value) {
    return base::read_json<Latency>(value);
}

void write_json(base::JsonWriter& w, const Latency& latency) {
    if (const auto* fixed = std::get_if<std::uint64_t>(&latency)) {
        w.number(*fixed);
        return;
    }
    const LatencyRange& range = std::get<LatencyRange>(latency);
    w.begin_object();
    w.member("min", range.min);
    w.member("max", range.max);
    w.end_object();
}

void write_json(base::JsonWriter& w, const MockRules& rules) {
    w.begin_object();
    if (rules.latency_ms) w.member("latency_ms", *rules.latency_ms);
    if (rules.chaos) w.member("chaos", *rules.chaos);
    if (rules.upstream) w.member("upstream", *rules.upstream);
    w.end_object();
}

void write_json(base::JsonWriter& w, const CollectionMeta& meta) {
    w.begin_object();
    w.member("name", meta.name);
    if (!meta.notes.empty()) w.member("notes", meta.notes);
    write_variables_field_json(w, meta.variables);
    w.member("auth", meta.auth);
    if (!meta.mock.empty()) w.member("mock", meta.mock);
    if (meta.openapi_url) w.member("openapi_url", *meta.openapi_url);
    if (!script_is_empty(meta.script)) write_script_field_json(w, meta.script);
    w.end_object();
}

}  // namespace kv::model
