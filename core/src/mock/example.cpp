/*
 * Chooses which example of a route answers a request and builds the response from it. An answer is
 * made either in full, with every template rendered and the body serialized, or from parts
 * prepared beforehand, where fixed body pieces are joined with freshly rendered templates. Both
 * ways must give the same bytes, so the preparation runs the full build once on a body with marks
 * in place of templates and cuts the result at the marks. Prepared parts are found by the
 * example's index, so prepare_example_answers has to run again after a route's examples change.
 */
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

// Plus signs become spaces before the percent-decoding, so an encoded plus survives: "a+b%2Bc"
// gives "a b+c". In the other order it would turn into a space too.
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
        // Empty pairs are skipped and a name without "=" gets an empty value: "?a=1&&b&a=2" gives
        // a = "2" and b = "".
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            std::string name = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            query.insert_or_assign(std::move(name), std::move(value));
        }
        // Without a further "&" the pair just read was the rest of the query, as substr(0, npos)
        // takes everything.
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

// Every listed parameter and header must be there with exactly the expected value, so a condition
// that lists nothing holds for any request. Parameter names are compared with their case, header
// names without it, against the lower-cased keys of header_map.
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
            // NaN and the infinities have no JSON form, so a double has to be finite to serve as a
            // key.
            const bool key_ok = key.is<std::string>() || key.is<bool>() || key.is<std::uint64_t>() ||
                                key.is<std::int64_t>() || (key.is<double>() && std::isfinite(key.as<double>()));
            if (!key_ok || !json_keys_writable(item)) return false;
        }
        return true;
    }
    if (value.is<base::Tagged>()) return json_keys_writable(*value.as<base::Tagged>().value);
    return true;
}

// The source set here is also how prepare_example tells a failed build from a real answer.
MockResponse template_error(const base::AppError& error) {
    return mock_error_response(500, error.code, error.message, TrafficSource::error);
}

// The answer of one example built in full: every template rendered, the headers ordered, the
// body written.
MockResponse build_answer(const model::Example& chosen, const RouteParams& params, const vars::VariableScopes& scopes,
                          const vars::SecretStore& secrets) {
    const model::Example* example = &chosen;
    std::map<std::string, std::string> headers;  // by name in byte order
    for (const auto& [name, value] : example->headers) {
        auto rendered = render_mock_template(value, params, scopes, secrets);
        if (!rendered) return template_error(rendered.error());
        headers.insert_or_assign(name, std::move(*rendered));
    }
    // The map compares names by their bytes, so emplacing "content-type" would not notice an
    // example's own "Content-Type" and the answer would carry both. Hence the search that ignores
    // case.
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
            // An unwritable key is turned into the same failure as a serializer error, so both end
            // in the one 500 answer below.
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
    // Map keys are const, so the names are copied here and only the values are moved.
    answer.headers.assign(std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
    answer.source = TrafficSource::mock;
    return answer;
}

// Only the opening braces are looked for. Text with "{{" and no closing braces counts as a
// template too, which leaves it to the renderer to decide what becomes of it.
bool has_template(std::string_view text) { return text.find("{{") != std::string_view::npos; }

// Whether rendering would change anything in the value: a string with a placeholder outside
// tagged values (which are copied as they are).
bool holds_template(const base::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value.v)) return has_template(*text);
    if (const auto* list = std::get_if<base::ValueList>(&value.v)) return std::ranges::any_of(*list, holds_template);
    if (const auto* map = std::get_if<base::ValueMap>(&value.v)) {
        return std::ranges::any_of(*map, [](const auto& pair) { return holds_template(pair.first) || holds_template(pair.second); });
    }
    return false;
}

// Marks the place of the n-th template in a body built without its templates; a body that
// already holds this text is never prepared.
constexpr std::string_view slot_mark = "kv~slot~";

// The closing "~" keeps slot 1 from being found inside slot 12: "kv~slot~1~" is no part of
// "kv~slot~12~".
std::string slot_text(std::size_t n) {
    std::string text(slot_mark);
    text += std::to_string(n);
    text += '~';
    return text;
}

// The body with each string that holds a template, outside mapping keys, replaced by the slot
// text of its place in rendering order, those strings appended to `templates`; false when a
// mapping key holds a template (its rendering could merge pairs).
bool replace_templates(base::Value& value, std::vector<std::string>& templates) {
    // For the list ["{{a}}", "x", "{{b}}"] the value becomes ["kv~slot~0~", "x", "kv~slot~1~"] and
    // the templates "{{a}}" and "{{b}}". When false is returned the value may be half replaced, so
    // the caller has to drop it.
    if (auto* text = std::get_if<std::string>(&value.v)) {
        if (has_template(*text)) {
            templates.push_back(std::move(*text));
            *text = slot_text(templates.size() - 1);
        }
        return true;
    }
    if (auto* list = std::get_if<base::ValueList>(&value.v)) {
        return std::ranges::all_of(*list, [&](base::Value& element) { return replace_templates(element, templates); });
    }
    if (auto* map = std::get_if<base::ValueMap>(&value.v)) {
        for (auto& [key, item] : *map) {
            if (holds_template(key) || !replace_templates(item, templates)) return false;
        }
    }
    return true;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Stands in for the secret store while a skeleton is built: it finds nothing and ignores what is
// set. No template is left to render then, so no secret is needed.
class NoSecrets final : public vars::SecretStore {
public:
    base::Result<std::optional<vars::SecretValue>> get(std::string_view) const override { return std::nullopt; }
    base::Status set(std::string_view, std::string_view) override { return {}; }
};

// Every early return leaves the example not ready, and serve_example then builds its answer in
// full for each request. Giving up is therefore a matter of speed and never changes an answer.
PreparedExample prepare_example(const model::Example& example) {
    PreparedExample prepared;
    // Prepared headers are copied as they stand, so a template in a header value rules the
    // preparation out.
    if (std::ranges::any_of(example.headers, [](const auto& pair) { return has_template(pair.second); })) return prepared;
    model::Example skeleton = example;
    skeleton.when.reset();
    std::vector<std::string> templates;
    bool json = false;
    if (skeleton.body) {
        if (auto* text = std::get_if<std::string>(&skeleton.body->v)) {
            if (has_template(*text)) {
                templates.push_back(std::move(*text));
                *text = slot_text(0);
            }
        } else {
            json = true;
            if (!replace_templates(*skeleton.body, templates)) return prepared;
        }
    }
    // Built in full without a template left, the skeleton gives every byte but the rendered ones.
    const NoSecrets no_secrets;
    MockResponse built = build_answer(skeleton, {}, {}, no_secrets);
    // A body that cannot be serialized is not prepared; the full build reports the error when the
    // example is served.
    if (built.source != TrafficSource::mock) return prepared;
    // A surplus mark means the example's own text contains it, and a cut could then fall in the
    // wrong place.
    if (count_of(built.body, slot_mark) != templates.size()) return prepared;
    std::vector<std::string> literals;
    std::string_view rest = built.body;
    for (std::size_t n = 0; n < templates.size(); ++n) {
        // In JSON the quotes belong to the slot, because append_json_string writes them again
        // around the rendered text. The body {"a":"kv~slot~0~","b":1} leaves the literals {"a":
        // and ,"b":1}.
        const std::string slot = json ? "\"" + slot_text(n) + "\"" : slot_text(n);
        const std::size_t at = rest.find(slot);
        // Slots are searched for in rendering order, each after the one before. If the serializer
        // wrote them in another order, one is missing from the rest and the example stays
        // unprepared.
        if (at == std::string_view::npos) return prepared;
        literals.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + slot.size());
    }
    // There is one literal more than there are templates, so a body without templates is a single
    // literal and prepared_answer can rely on the first one.
    literals.emplace_back(rest);
    prepared.ready = true;
    prepared.headers = std::move(built.headers);
    prepared.literals = std::move(literals);
    prepared.templates = std::move(templates);
    prepared.json_strings = json;
    return prepared;
}

// The answer from the prepared parts into `answer`, over what it held: only the templates are
// rendered, in the order the full build renders them.
void prepared_answer(MockResponse& answer, const model::Example& example, const PreparedExample& prepared,
                     const RouteParams& params, const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    std::size_t size = 0;
    for (const auto& literal : prepared.literals) size += literal.size();
    answer.body.clear();
    // The 32 bytes for each template are only a guess at the rendered length; longer text makes
    // the string grow.
    answer.body.reserve(size + 32 * prepared.templates.size());
    answer.body += prepared.literals.front();
    for (std::size_t n = 0; n < prepared.templates.size(); ++n) {
        if (prepared.json_strings) {
            auto rendered = render_mock_template(prepared.templates[n], params, scopes, secrets);
            if (!rendered) {
                // Replaces the whole answer, so the body written so far does not go out with the
                // error.
                answer = template_error(rendered.error());
                return;
            }
            base::append_json_string(answer.body, *rendered);
        } else if (auto appended = append_mock_template(answer.body, prepared.templates[n], params, scopes, secrets);
                   !appended) {
            answer = template_error(appended.error());
            return;
        }
        answer.body += prepared.literals[n + 1];
    }
    answer.status = example.status;
    answer.headers = prepared.headers;
    // The caller may hand in an answer used before, so each field is set anew, this one included.
    answer.upstream_url.reset();
    answer.source = TrafficSource::mock;
}

}  // namespace

// The first example in order whose condition holds wins. If none does, the first example answers,
// even when it has a condition that failed. The pointer leads into the given vector and is good
// only while that is unchanged; it is null when there are no examples.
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

// An example that could not be prepared still gets its entry, which keeps the two lists in step by
// index.
void prepare_example_answers(MockRoute& route) {
    route.prepared.clear();
    route.prepared.reserve(route.examples.size());
    for (const auto& example : route.examples) route.prepared.push_back(prepare_example(example));
}

MockResponse serve_example(const MockRoute& route, const ExampleRequest& request, const RouteParams& params,
                           const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    MockResponse answer;
    serve_example(answer, route, request, params, scopes, secrets);
    return answer;
}

void serve_example(MockResponse& answer, const MockRoute& route, const ExampleRequest& request,
                   const RouteParams& params, const vars::VariableScopes& scopes, const vars::SecretStore& secrets) {
    const model::Example* example = choose_example(route.examples, request);
    if (example == nullptr) {
        answer = mock_error_response(404, "no_examples", "route has no examples", TrafficSource::mock);
        return;
    }
    // Differing sizes mean the route was not prepared for these examples. Equal sizes are taken as
    // proof that it was, so an example edited in place would be served with its old body and
    // headers.
    if (route.prepared.size() == route.examples.size()) {
        // The chosen example lies in route.examples, so its distance from the start of the vector
        // is its index.
        const PreparedExample& prepared = route.prepared[static_cast<std::size_t>(example - route.examples.data())];
        if (prepared.ready) return prepared_answer(answer, *example, prepared, params, scopes, secrets);
    }
    answer = build_answer(*example, params, scopes, secrets);
}

}  // namespace kv::mock
