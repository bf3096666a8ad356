#include <array>

#include "base/text.hpp"
#include "model/model_yaml.hpp"

namespace kv::model {

using base::field;
using base::required_field;
using base::YamlIn;
using base::YamlStatus;

namespace {
constexpr std::array<std::string_view, 7> methods{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
constexpr std::array<std::string_view, 5> body_modes{"auto", "raw", "urlencoded", "formdata", "graphql"};
constexpr std::array<std::string_view, 2> request_mocks{"examples", "passthrough"};

YamlStatus read_request(const YamlIn& in, Request& r) {
    return base::read_struct(in, "struct Request", required_field("name", r.name), field("notes", r.notes),
                             required_field("method", r.method), required_field("url", r.url),
                             field("headers", r.headers), field("auth", r.auth), field("params", r.params),
                             field("body", r.body), field("body_mode", r.body_mode), field("form_data", r.form_data),
                             field("examples", r.examples), field("capture", r.capture), field("script", r.script),
                             field("mock", r.mock));
}
}  // namespace

std::string_view method_name(Method method) { return methods[static_cast<std::size_t>(method)]; }
std::string_view body_mode_name(BodyMode mode) { return body_modes[static_cast<std::size_t>(mode)]; }
std::string_view request_mock_name(RequestMock mock) { return request_mocks[static_cast<std::size_t>(mock)]; }

std::optional<Method> parse_method(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_space(text);
    if (trimmed.size() > 7) return std::nullopt;
    char upper[8];
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view name(upper, trimmed.size());
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (methods[i] == name) return static_cast<Method>(i);
    }
    return std::nullopt;
}

YamlStatus yaml_read(const YamlIn& in, Method& out) { return base::read_enum(in, out, methods, "enum Method"); }
YamlStatus yaml_read(const YamlIn& in, BodyMode& out) { return base::read_enum(in, out, body_modes, "enum BodyMode"); }
YamlStatus yaml_read(const YamlIn& in, RequestMock& out) {
    return base::read_enum(in, out, request_mocks, "enum RequestMock");
}

std::expected<Request, std::string> request_from_yaml(std::string_view text) {
    return base::read_yaml_document<Request>(text, read_request);
}

std::expected<std::string, std::string> request_to_yaml(const Request& r) {
    base::YamlWriter w;
    w.begin_map();
    w.key("name");
    w.text(r.name);
    if (!r.notes.empty()) {
        w.key("notes");
        w.text(r.notes);
    }
    w.key("method");
    w.plain(method_name(r.method));
    w.key("url");
    w.text(r.url);
    w.key("headers");
    write_string_map(w, r.headers);
    w.key("auth");
    write_optional_auth(w, r.auth);
    w.key("params");
    write_string_map(w, r.params);
    w.key("body");
    write_optional_value(w, r.body);
    if (r.body_mode != BodyMode::auto_) {
        w.key("body_mode");
        w.plain(body_mode_name(r.body_mode));
    }
    if (!r.form_data.empty()) {
        w.key("form_data");
        w.begin_seq();
        for (const auto& part : r.form_data) write_form_data_part(w, part);
        w.end_seq();
    }
    w.key("examples");
    w.begin_seq();
    for (const auto& example : r.examples) write_example(w, example);
    w.end_seq();
    if (!r.capture.empty()) {
        w.key("capture");
        write_string_map(w, r.capture);
    }
    if (!script_is_empty(r.script)) {
        w.key("script");
        write_script(w, r.script);
    }
    if (r.mock != RequestMock::examples) {
        w.key("mock");
        w.plain(request_mock_name(r.mock));
    }
    w.end_map();
    return w.finish();
}

}  // namespace kv::model
