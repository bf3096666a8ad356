#include "mock/example.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "mock/template.hpp"

namespace kv::mock {

namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

std::string form_decode(std::string_view text) {
    std::string plus(text);
    for (char& c : plus) {
        if (c == '+') c = ' ';
    }
    return base::percent_decode(plus);
}

// The query after the first "?" of the target, read as application/x-www-form-urlencoded; a
// later value of a name replaces an earlier one.
TextMap query_map(std::string_view target) {
    TextMap query;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            std::string name = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            query.insert_or_assign(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

// Header names lower-cased; a value with bytes outside tab and 0x20 to 0x7E counts as empty.
TextMap header_map(const HeaderPairs& headers) {
    TextMap map;
    for (const auto& [name, value] : headers) {
        const bool plain = std::ranges::all_of(value, [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 0x20 && c <= 0x7e);
        });
        map.insert_or_assign(base::ascii_lower(name), plain ? value : std::string());
    }
    return map;
}

bool holds(const model::When& when, const TextMap& query, const TextMap& headers) {
    for (const auto& [name, expected] : when.param) {
        const auto found = query.find(name);
        if (found == query.end() || found->second != expected) return false;
    }
    for (const auto& [name, expected] : when.header) {
        const auto found = headers.find(base::ascii_lower(name));
        if (found == headers.end() || found->second != expected) return false;
    }
    return true;
}

// JSON object keys can only be texts, booleans and finite numbers; any other key anywhere in
// the value makes the body unwritable.
bool json_keys_writable(const base::Value& value) {
    if (const auto* list = std::get_if<base::ValueList>(&value.v)) {
        return std::ranges::all_of(*list, json_keys_writable);
    }
    if (const auto* map = std::get_if<base::ValueMap>(&value.v)) {
        for (const auto& [key, item] : *map) {
            const bool key_ok = key.is<std::string>() || key.is<bool>() || key.is<std::uint64_t>() ||
                                key.is<std::int64_t>() || (key.is<double>() && std::isfinite(key.as<double>()));
            if (!key_ok || !json_keys_writable(item)) return false;
        }
        return true;
    }
    if (const auto* tagged = std::get_if<base::Tagged>(&value.v)) return json_keys_writable(*tagged->value);
    return true;
}

MockResponse template_error(const base::AppError& error) {
    return mock_error_response(500, error.code, error.message, TrafficSource::error);
}

}  // namespace

const model::Example* choose_example(const std::vector<model::Example>& examples, const ExampleRequest& request) {
    if (examples.empty()) return nullptr;
    // Most examples have no condition; the query and header maps are built only for those that do.
    if (std::ranges::none_of(examples, [](const model::Example& e) { return e.when.has_value(); })) {
        return &examples.front();
    }
    const TextMap query = query_map(request.target);
    const TextMap headers = header_map(request.headers);
    for (const auto& example : examples) {
        if (example.when && holds(*example.when, query, headers)) return &example;
    }
    return &examples.front();
}

MockResponse serve_example(const MockRoute& route, const ExampleRequest& request, const RouteParams& params,
                           const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    const model::Example* example = choose_example(route.examples, request);
    if (example == nullptr) return mock_error_response(404, "no_examples", "route has no examples", TrafficSource::mock);

    std::map<std::string, std::string> headers;  // by name in byte order
    for (const auto& [name, value] : example->headers) {
        auto rendered = render_mock_template(value, params, scopes, secrets);
        if (!rendered) return template_error(rendered.error());
        headers.insert_or_assign(name, std::move(*rendered));
    }
    const bool has_content_type =
        std::ranges::any_of(headers, [](const auto& pair) { return base::ascii_lower(pair.first) == "content-type"; });

    MockResponse answer;
    if (example->body) {
        if (const auto* text = std::get_if<std::string>(&example->body->v)) {
            auto rendered = render_mock_template(*text, params, scopes, secrets);
            if (!rendered) return template_error(rendered.error());
            answer.body = std::move(*rendered);
            if (!has_content_type) headers.emplace("content-type", "text/plain");
        } else {
            auto rendered = render_body_templates(*example->body, params, scopes, secrets);
            if (!rendered) return template_error(rendered.error());
            auto json = json_keys_writable(*rendered) ? base::to_json_text(*rendered)
                                                      : std::expected<std::string, std::string>(std::unexpect, "");
            if (!json) {
                return mock_error_response(500, "mock_error", "cannot serialize example body to JSON",
                                           TrafficSource::error);
            }
            answer.body = std::move(*json);
            if (!has_content_type) headers.emplace("content-type", "application/json");
        }
    }
    answer.status = example->status;
    answer.headers.assign(std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
    answer.source = TrafficSource::mock;
    return answer;
}

}  // namespace kv::mock
