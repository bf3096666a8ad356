#include "model/model_yaml.hpp"

namespace kv::model {

using base::field;
using base::required_field;
using base::YamlIn;
using base::YamlNode;
using base::YamlStatus;

namespace {

// A plain integer scalar from 0 to 2^64-1, the only number form of a latency.
std::optional<std::uint64_t> plain_unsigned(const YamlNode& n) {
    if (!base::is_plain_integer_form(n)) return std::nullopt;
    const base::ResolvedScalar r = base::resolve_plain(n.text);
    if (r.kind != base::ScalarKind::unsigned_integer) return std::nullopt;
    return r.u;
}

std::optional<LatencyRange> latency_range(const YamlNode& n) {
    if (!n.is_mapping()) return std::nullopt;
    std::optional<std::uint64_t> min, max;
    for (std::size_t i = 0; i < n.count; ++i) {
        const YamlNode& key = n.key(i);
        if (!key.is_scalar()) return std::nullopt;
        std::optional<std::uint64_t>* slot = key.text == "min" ? &min : key.text == "max" ? &max : nullptr;
        if (!slot) continue;
        if (*slot) return std::nullopt;
        *slot = plain_unsigned(n.value(i));
        if (!*slot) return std::nullopt;
    }
    if (!min || !max) return std::nullopt;
    return LatencyRange{*min, *max};
}

std::optional<VariableSecret> variable_secret(const YamlNode& n) {
    if (!n.is_mapping()) return std::nullopt;
    const YamlNode* keychain = nullptr;
    for (std::size_t i = 0; i < n.count; ++i) {
        const YamlNode& key = n.key(i);
        if (!key.is_scalar()) return std::nullopt;
        if (key.text != "keychain") continue;
        if (keychain) return std::nullopt;
        keychain = &n.value(i);
    }
    if (!keychain || !base::is_yaml_string(*keychain)) return std::nullopt;
    return VariableSecret{std::string(keychain->text)};
}

YamlStatus read_optional_u8(const YamlIn& in, std::optional<std::uint8_t>& out) {
    if (base::is_null_form(in.node())) {
        out.reset();
        return {};
    }
    out.emplace();
    return base::read_u8(in, *out);
}

YamlStatus read_meta(const YamlIn& in, CollectionMeta& m) {
    return base::read_struct(in, "struct CollectionMeta", required_field("name", m.name), field("notes", m.notes),
                             field("variables", m.variables), field("auth", m.auth), field("mock", m.mock),
                             field("openapi_url", m.openapi_url), field("script", m.script));
}

YamlStatus read_environment(const YamlIn& in, Environment& e) {
    return base::read_struct(in, "struct Environment", required_field("name", e.name),
                             field("variables", e.variables));
}

void write_variables(base::YamlWriter& w, const VariableMap& variables) {
    w.begin_map();
    for (const auto& [name, value] : variables) {
        w.key(name);
        if (const auto* plain = std::get_if<std::string>(&value)) {
            w.text(*plain);
        } else {
            w.begin_map();
            w.key("keychain");
            w.text(std::get<VariableSecret>(value).keychain);
            w.end_map();
        }
    }
    w.end_map();
}

}  // namespace

// Tried in order: a fixed number, then a range; the reasons a member does not fit are not told.
YamlStatus yaml_read(const YamlIn& in, Latency& out) {
    if (base::find_user_tag(in.node())) return in.fail(base::msg_enum_input_in_tagged());
    if (auto fixed = plain_unsigned(in.node())) {
        out = *fixed;
        return {};
    }
    if (auto range = latency_range(in.node())) {
        out = *range;
        return {};
    }
    return in.fail(base::msg_untagged("Latency"));
}

// Tried in order: a credential-store reference, then plain text.
YamlStatus yaml_read(const YamlIn& in, VariableValue& out) {
    if (base::find_user_tag(in.node())) return in.fail(base::msg_enum_input_in_tagged());
    if (auto secret = variable_secret(in.node())) {
        out = std::move(*secret);
        return {};
    }
    if (base::is_yaml_string(in.node())) {
        out = std::string(in.node().text);
        return {};
    }
    return in.fail(base::msg_untagged("VariableValue"));
}

YamlStatus yaml_read(const YamlIn& in, MockRules& out) {
    return base::read_struct(in, "struct MockRules", field("latency_ms", out.latency_ms),
                             field("chaos", out.chaos, read_optional_u8), field("upstream", out.upstream));
}

std::expected<CollectionMeta, std::string> collection_meta_from_yaml(std::string_view text) {
    return base::read_yaml_document<CollectionMeta>(text, read_meta);
}

std::expected<Environment, std::string> environment_from_yaml(std::string_view text) {
    return base::read_yaml_document<Environment>(text, read_environment);
}

std::expected<std::string, std::string> collection_meta_to_yaml(const CollectionMeta& m) {
    base::YamlWriter w;
    w.begin_map();
    w.key("name");
    w.text(m.name);
    if (!m.notes.empty()) {
        w.key("notes");
        w.text(m.notes);
    }
    w.key("variables");
    write_variables(w, m.variables);
    w.key("auth");
    write_optional_auth(w, m.auth);
    if (!m.mock.empty()) {
        w.key("mock");
        w.begin_map();
        if (m.mock.latency_ms) {
            w.key("latency_ms");
            if (const auto* fixed = std::get_if<std::uint64_t>(&*m.mock.latency_ms)) {
                w.integer(*fixed);
            } else {
                const auto& range = std::get<LatencyRange>(*m.mock.latency_ms);
                w.begin_map();
                w.key("min");
                w.integer(range.min);
                w.key("max");
                w.integer(range.max);
                w.end_map();
            }
        }
        if (m.mock.chaos) {
            w.key("chaos");
            w.integer(std::uint64_t{*m.mock.chaos});
        }
        if (m.mock.upstream) {
            w.key("upstream");
            w.text(*m.mock.upstream);
        }
        w.end_map();
    }
    if (m.openapi_url) {
        w.key("openapi_url");
        w.text(*m.openapi_url);
    }
    if (!script_is_empty(m.script)) {
        w.key("script");
        write_script(w, m.script);
    }
    w.end_map();
    return w.finish();
}

std::expected<std::string, std::string> environment_to_yaml(const Environment& e) {
    base::YamlWriter w;
    w.begin_map();
    w.key("name");
    w.text(e.name);
    w.key("variables");
    write_variables(w, e.variables);
    w.end_map();
    return w.finish();
}

}  // namespace kv::model
