#include <array>

#include "model/model_yaml.hpp"

namespace kv::model {

using base::YamlIn;
using base::YamlStatus;

namespace {

constexpr std::array<std::string_view, 3> auth_types{"basic", "bearer", "apikey"};
constexpr std::array<std::string_view, 2> locations{"header", "query"};

// `in` takes only a YAML string naming a location.
YamlStatus read_location(const YamlIn& in, ApiKeyLocation& out) {
    if (!base::is_yaml_string(in.node())) return in.invalid_type("string or map");
    return base::read_enum(in, out, locations, "string or map");
}

}  // namespace

std::string_view auth_type_name(const Auth& auth) { return auth_types[auth.index()]; }

std::string_view api_key_location_name(ApiKeyLocation location) { return locations[static_cast<std::size_t>(location)]; }

YamlStatus yaml_read(const YamlIn& in, Auth& out) {
    const base::YamlNode& n = in.node();
    if (!n.is_mapping() || n.has_user_tag()) return in.invalid_type("internally tagged enum Auth");
    // The mapping is taken in first, in document order: a tag of the user's own anywhere in it
    // fails where it stands, and `type` is judged where it stands (wherever it is among the
    // keys), so the first of these faults in the text wins.
    std::optional<std::size_t> variant;
    const base::YamlPath type_path = in.path().child("type");
    for (std::size_t i = 0; i < n.count; ++i) {
        const base::YamlNode& key = n.key(i);
        const base::YamlNode& value = n.value(i);
        if (const base::YamlNode* tagged = base::find_user_tag(key)) {
            return in.fail(base::msg_enum_input_in_tagged(), tagged->mark);
        }
        if (key.is_scalar() && key.text == "type") {
            if (variant) return in.fail(base::msg_duplicate_field("type"), key.mark);
            if (const base::YamlNode* tagged = base::find_user_tag(value)) {
                return in.fail(base::msg_enum_input_in_tagged(), tagged->mark);
            }
            std::size_t index = 0;
            if (auto r = base::read_enum_index(YamlIn(value, type_path), auth_types, "variant identifier", index); !r) {
                return r;
            }
            variant = index;
            continue;
        }
        if (const base::YamlNode* tagged = base::find_user_tag(value)) {
            return in.fail(base::msg_enum_input_in_tagged(), tagged->mark);
        }
    }
    if (!variant) return in.fail(base::msg_missing_field("type"));

    const auto text = [](const YamlIn& v, std::string& s) { return base::read_strict_text(v, s); };
    using base::required_field;
    switch (*variant) {
        case 0: {
            BasicAuth a;
            if (auto r = base::read_struct(in, "struct variant Auth::Basic", base::skipped_field("type"),
                                           required_field("username", a.username, text),
                                           required_field("password", a.password, text));
                !r) {
                return r;
            }
            out = std::move(a);
            return {};
        }
        case 1: {
            BearerAuth a;
            if (auto r = base::read_struct(in, "struct variant Auth::Bearer", base::skipped_field("type"),
                                           required_field("token", a.token, text));
                !r) {
                return r;
            }
            out = std::move(a);
            return {};
        }
        default: {
            ApiKeyAuth a;
            if (auto r = base::read_struct(in, "struct variant Auth::ApiKey", base::skipped_field("type"),
                                           required_field("key", a.key, text), required_field("value", a.value, text),
                                           required_field("in", a.in, read_location));
                !r) {
                return r;
            }
            out = std::move(a);
            return {};
        }
    }
}

void write_auth(base::YamlWriter& w, const Auth& auth) {
    w.begin_map();
    w.key("type");
    w.plain(auth_type_name(auth));
    if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
        w.key("username");
        w.text(basic->username);
        w.key("password");
        w.text(basic->password);
    } else if (const auto* bearer = std::get_if<BearerAuth>(&auth)) {
        w.key("token");
        w.text(bearer->token);
    } else {
        const auto& key = std::get<ApiKeyAuth>(auth);
        w.key("key");
        w.text(key.key);
        w.key("value");
        w.text(key.value);
        w.key("in");
        w.plain(api_key_location_name(key.in));
    }
    w.end_map();
}

void write_optional_auth(base::YamlWriter& w, const std::optional<Auth>& auth) {
    if (auth) write_auth(w, *auth);
    else w.null();
}

}  // namespace kv::model
