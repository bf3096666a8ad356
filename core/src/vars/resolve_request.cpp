#include "vars/resolve_request.hpp"

#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/app_error.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "base/yaml_value.hpp"

namespace kv::vars {
namespace {

using base::Value;
using base::ValueMap;

// Each resolved map is built from its entries in name order, so every insert goes at the end.
base::Result<model::StringMap> resolve_values(const model::StringMap& map, const VariableScopes& scopes,
                                              const SecretStore& secrets) {
    model::StringMap out;
    for (const auto& [name, value] : map) {
        auto filled = resolve_template(value, scopes, secrets);
        if (!filled) return base::fail(std::move(filled.error()));
        out.emplace_hint(out.end(), name, std::move(*filled));
    }
    return out;
}

base::Status resolve_in_place(std::string& text, const VariableScopes& scopes, const SecretStore& secrets) {
    auto filled = resolve_template(text, scopes, secrets);
    if (!filled) return base::fail(std::move(filled.error()));
    text = std::move(*filled);
    return {};
}

base::Result<model::Auth> resolve_auth(const model::Auth& auth, const VariableScopes& scopes,
                                       const SecretStore& secrets) {
    model::Auth out = auth;
    base::Status status = std::visit(
        [&](auto& a) -> base::Status {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, model::BasicAuth>) {
                if (auto s = resolve_in_place(a.username, scopes, secrets); !s) return s;
                return resolve_in_place(a.password, scopes, secrets);
            } else if constexpr (std::is_same_v<A, model::BearerAuth>) {
                return resolve_in_place(a.token, scopes, secrets);
            } else {
                // The key is the header or query parameter name: it is filled as well.
                if (auto s = resolve_in_place(a.key, scopes, secrets); !s) return s;
                return resolve_in_place(a.value, scopes, secrets);
            }
        },
        out);
    if (!status) return base::fail(std::move(status.error()));
    return out;
}

// Mappings up to this size look for a repeated key by walking the entries built so far; larger
// ones keep an index of their text keys.
constexpr std::size_t linear_key_search = 16;

// `level`: the sequences, mappings and tags around `value`; past value_max_nesting (deeper than
// any reader of ours builds) the resolution fails instead of recursing further.
base::Result<Value> resolve_value(const Value& value, const VariableScopes& scopes, const SecretStore& secrets,
                                  std::size_t level) {
    if (level > base::value_max_nesting) {
        return base::fail(base::app_error_new("internal_error", base::msg_recursion_limit()));
    }
    if (value.is<std::string>()) {
        // A filled text stays a string, even when it reads like a number.
        auto filled = resolve_template(value.as<std::string>(), scopes, secrets);
        if (!filled) return base::fail(std::move(filled.error()));
        return Value(std::move(*filled));
    }
    if (value.is<base::ValueList>()) {
        const auto& list = value.as<base::ValueList>();
        base::ValueList out;
        out.reserve(list.size());
        for (const Value& element : list) {
            auto r = resolve_value(element, scopes, secrets, level + 1);
            if (!r) return base::fail(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return Value(std::move(out));
    }
    if (value.is<ValueMap>()) {
        const auto& map = value.as<ValueMap>();
        ValueMap out;
        // Reserved whole, so that the index's views of the keys stay valid.
        out.reserve(map.size());
        const bool indexed = map.size() > linear_key_search;
        std::unordered_map<std::string_view, std::size_t> text_keys;
        for (const auto& [k, v] : map) {
            auto key = resolve_value(k, scopes, secrets, level + 1);
            if (!key) return base::fail(std::move(key.error()));
            auto filled = resolve_value(v, scopes, secrets, level + 1);
            if (!filled) return base::fail(std::move(filled.error()));
            std::size_t at = out.size();
            if (indexed && key->is<std::string>()) {
                if (auto it = text_keys.find(key->as<std::string>()); it != text_keys.end()) at = it->second;
            } else {
                for (std::size_t i = 0; i < out.size(); ++i) {
                    if (out[i].first == *key) {
                        at = i;
                        break;
                    }
                }
            }
            if (at < out.size()) {
                // The later value wins; the entry keeps the earlier key's position.
                out[at].second = std::move(*filled);
                continue;
            }
            out.emplace_back(std::move(*key), std::move(*filled));
            if (indexed && out.back().first.is<std::string>()) {
                text_keys.emplace(out.back().first.as<std::string>(), out.size() - 1);
            }
        }
        return Value(std::move(out));
    }
    // null, booleans, numbers and tagged values (nothing inside a tag is filled).
    return value;
}

// The text with Unicode white space removed at its end only.
std::string_view trim_end(std::string_view text) {
    const std::string_view inner = base::trim_unicode_space(text);
    if (inner.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(inner.data() - text.data()) + inner.size());
}

void add_piece(std::vector<NameValue>& pairs, std::string_view piece) {
    piece = base::trim_unicode_space(piece);
    if (piece.empty()) return;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
        pairs.emplace_back(std::string(piece), std::string());
    } else {
        pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
}

}  // namespace

base::Result<Value> resolve_yaml_value(const Value& value, const VariableScopes& scopes, const SecretStore& secrets) {
    return resolve_value(value, scopes, secrets, 0);
}

std::string yaml_value_text(const Value& value) {
    if (value.is_null()) return {};
    if (value.is<std::string>()) return value.as<std::string>();
    auto text = base::value_to_yaml(value);
    if (!text) return {};
    return std::string(trim_end(*text));
}

std::vector<NameValue> urlencoded_pairs(const std::optional<Value>& body) {
    std::vector<NameValue> pairs;
    if (!body) return pairs;
    if (body->is<std::string>()) {
        std::string_view rest = body->as<std::string>();
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            for (;;) {
                const std::size_t amp = line.find('&');
                add_piece(pairs, line.substr(0, amp));
                if (amp == std::string_view::npos) break;
                line.remove_prefix(amp + 1);
            }
        }
        return pairs;
    }
    if (body->is<ValueMap>()) {
        for (const auto& [k, v] : body->as<ValueMap>()) pairs.emplace_back(yaml_value_text(k), yaml_value_text(v));
    }
    return pairs;
}

std::vector<model::FormDataPart> urlencoded_body_parts(const std::optional<Value>& body) {
    std::vector<model::FormDataPart> parts;
    for (auto& [name, value] : urlencoded_pairs(body)) {
        parts.push_back(model::FormDataPart{std::move(name), std::move(value), model::FormDataKind::text, std::nullopt});
    }
    return parts;
}

base::Result<ResolvedRequest> resolve_request(const model::Request& request, const VariableScopes& scopes,
                                              const SecretStore& secrets) {
    const bool urlencoded = request.body_mode == model::BodyMode::urlencoded;
    ResolvedRequest out;
    // The body is split into its parts before anything is filled, so a filled value that holds
    // "&" or "=" stays inside its part.
    if (urlencoded) out.form_data = urlencoded_body_parts(request.body);
    out.name = request.name;

    auto url = resolve_template(request.url, scopes, secrets);
    if (!url) return base::fail(std::move(url.error()));
    out.url = std::move(*url);

    auto headers = resolve_values(request.headers, scopes, secrets);
    if (!headers) return base::fail(std::move(headers.error()));
    out.headers = std::move(*headers);

    if (request.auth) {
        auto auth = resolve_auth(*request.auth, scopes, secrets);
        if (!auth) return base::fail(std::move(auth.error()));
        out.auth = std::move(*auth);
    }

    auto params = resolve_values(request.params, scopes, secrets);
    if (!params) return base::fail(std::move(params.error()));
    out.params = std::move(*params);

    if (!urlencoded && request.body) {
        auto body = resolve_yaml_value(*request.body, scopes, secrets);
        if (!body) return base::fail(std::move(body.error()));
        out.body = std::move(*body);
    }

    if (!urlencoded) out.form_data = request.form_data;
    for (model::FormDataPart& part : out.form_data) {
        if (auto s = resolve_in_place(part.name, scopes, secrets); !s) return base::fail(std::move(s.error()));
        // A file part's value is its path, filled like any other text.
        if (auto s = resolve_in_place(part.value, scopes, secrets); !s) return base::fail(std::move(s.error()));
        if (part.content_type) {
            if (auto s = resolve_in_place(*part.content_type, scopes, secrets); !s) {
                return base::fail(std::move(s.error()));
            }
        }
    }

    out.body_mode = request.body_mode;
    out.method = request.method;
    return out;
}

}  // namespace kv::vars
