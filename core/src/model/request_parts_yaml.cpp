#include <array>

#include "base/text.hpp"
#include "model/model_yaml.hpp"

namespace kv::model {

using base::field;
using base::required_field;
using base::YamlIn;
using base::YamlStatus;

namespace {
constexpr std::array<std::string_view, 2> form_data_kinds{"text", "file"};
}

bool script_is_empty(const Script& script) {
    return base::trim_unicode_space(script.pre_request).empty() && base::trim_unicode_space(script.post_response).empty();
}

std::string_view form_data_kind_name(FormDataKind kind) { return form_data_kinds[static_cast<std::size_t>(kind)]; }

YamlStatus yaml_read(const YamlIn& in, When& out) {
    return base::read_struct(in, "struct When", field("param", out.param), field("header", out.header));
}

YamlStatus yaml_read(const YamlIn& in, Example& out) {
    return base::read_struct(in, "struct Example", required_field("name", out.name),
                             required_field("status", out.status, base::read_u16), field("headers", out.headers),
                             field("body", out.body), field("when", out.when));
}

YamlStatus yaml_read(const YamlIn& in, FormDataKind& out) {
    return base::read_enum(in, out, form_data_kinds, "enum FormDataKind");
}

YamlStatus yaml_read(const YamlIn& in, FormDataPart& out) {
    return base::read_struct(in, "struct FormDataPart", required_field("name", out.name),
                             required_field("value", out.value), field("kind", out.kind),
                             field("content_type", out.content_type));
}

YamlStatus yaml_read(const YamlIn& in, Script& out) {
    return base::read_struct(in, "struct Script", field("pre_request", out.pre_request),
                             field("post_response", out.post_response));
}

void write_string_map(base::YamlWriter& w, const StringMap& map) {
    w.begin_map();
    for (const auto& [k, v] : map) {
        w.key(k);
        w.text(v);
    }
    w.end_map();
}

void write_optional_value(base::YamlWriter& w, const std::optional<base::Value>& value) {
    if (value) base::yaml_write(w, *value);
    else w.null();
}

void write_example(base::YamlWriter& w, const Example& example) {
    w.begin_map();
    w.key("name");
    w.text(example.name);
    w.key("status");
    w.integer(std::uint64_t{example.status});
    w.key("headers");
    write_string_map(w, example.headers);
    w.key("body");
    write_optional_value(w, example.body);
    w.key("when");
    if (example.when) {
        w.begin_map();
        w.key("param");
        write_string_map(w, example.when->param);
        w.key("header");
        write_string_map(w, example.when->header);
        w.end_map();
    } else {
        w.null();
    }
    w.end_map();
}

void write_form_data_part(base::YamlWriter& w, const FormDataPart& part) {
    w.begin_map();
    w.key("name");
    w.text(part.name);
    w.key("value");
    w.text(part.value);
    if (part.kind == FormDataKind::file) {
        w.key("kind");
        w.plain(form_data_kind_name(part.kind));
    }
    if (part.content_type) {
        w.key("content_type");
        w.text(*part.content_type);
    }
    w.end_map();
}

void write_script(base::YamlWriter& w, const Script& script) {
    w.begin_map();
    if (!script.pre_request.empty()) {
        w.key("pre_request");
        w.text(script.pre_request);
    }
    if (!script.post_response.empty()) {
        w.key("post_response");
        w.text(script.post_response);
    }
    w.end_map();
}

}  // namespace kv::model
