/*
 * Turns the JSON of one Postman request into a model::Request, and gives the import its shared
 * readers for header lists, auth sections, form entries and saved responses. Control starts in
 * postman_request_from_item, which settles notes, method and URL first, then headers, body and
 * auth, each step filling the same Request. An object URL goes through read_url_object, which also
 * adds URL variables to the caller's collection map, and a body goes through read_body, which
 * needs the headers already in place. Optional data of the wrong shape is mostly skipped, while a
 * bad method or a missing URL fails the request.
 */
#include "import/postman_request.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "import/imported_collection.hpp"
#include "import/json_value_text.hpp"

namespace kv::import {

using nlohmann::ordered_json;

namespace {

// The type is tested before get<bool>(), which throws on other JSON types, so a `disabled` of
// "true" or 1 leaves the entry enabled.
bool request_entry_disabled(const ordered_json& entry) {
    const ordered_json* disabled = member(entry, "disabled");
    return disabled != nullptr && disabled->is_boolean() && disabled->get<bool>();
}

// Plain range tests do not depend on the locale, and the bytes of a multi-byte UTF-8 character
// count as neither letter nor digit.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty parts keep their separators: "a", "" and "b" joined with "/" give "a//b". URL paths rely
// on this to come back unchanged after being split.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out += parts[i];
    }
    return out;
}

// The content type of a raw body's language, exact lower-case names only.
std::optional<std::string_view> raw_language_type(std::string_view language) {
    if (language == "json") return "application/json";
    if (language == "xml") return "application/xml";
    if (language == "javascript") return "application/javascript";
    if (language == "html") return "text/html";
    if (language == "text") return "text/plain";
    // An unknown language, "JSON" in capitals included, makes read_body add no Content-Type.
    return std::nullopt;
}

}  // namespace

// ---- URL paths ------------------------------------------------------------------------------

bool is_path_param_name(std::string_view text) {
    // The empty test must come first because text[0] needs at least one character. It is also what
    // keeps a lone ":" from becoming a placeholder.
    if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == '_')) return false;
    for (char c : text.substr(1)) {
        // One foreign character rejects the whole name, so a segment such as ":id.json" stays
        // literal instead of being replaced in part.
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_')) return false;
    }
    return true;
}

std::vector<std::string> path_segment_placeholders(const std::vector<std::string_view>& segments) {
    std::vector<std::string> out;
    out.reserve(segments.size());
    for (std::string_view segment : segments) {
        // The colon has to open the segment. "https:" and "host:8080" are therefore copied, which
        // lets a full URL pass through here with its scheme and port intact.
        if (segment.starts_with(':') && is_path_param_name(segment.substr(1))) {
            // In a fmt format string a doubled brace prints one brace, so four print two on each
            // side and the middle pair takes the name: "id" gives "{{id}}".
            out.push_back(fmt::format("{{{{{}}}}}", segment.substr(1)));
        } else {
            out.emplace_back(segment);
        }
    }
    return out;
}

std::string url_path_params_to_placeholders(std::string_view text) {
    // A query or fragment stays as written: only the path before it has parameters.
    const std::size_t tail = std::min(text.find_first_of("?#"), text.size());
    const std::string_view path = text.substr(0, tail);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            segments.push_back(path.substr(start));
            break;
        }
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::string out = join(path_segment_placeholders(segments), "/");
    // `tail` was capped at text.size(), so with no query or fragment this appends an empty piece;
    // substr would throw on npos.
    out.append(text.substr(tail));
    return out;
}

std::string strip_query_and_fragment(std::string_view text) {
    // When neither character occurs, find_first_of returns npos, which substr takes as "up to the
    // end".
    return std::string(text.substr(0, text.find_first_of("?#")));
}

// ---- values ---------------------------------------------------------------------------------

std::string postman_description_text(const ordered_json* value) {
    if (const std::string* text = text_of(value)) return *text;
    if (const std::string* content = text_of(member(value, "content"))) return *content;
    return {};
}

std::vector<std::string> postman_array_item_text(const ordered_json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const ordered_json& element : array) {
        // An object without `value` still adds an empty text, so the result has one text per
        // element and later path segments do not shift.
        out.push_back(element.is_object() ? json_value_text(member(element, "value")) : json_value_text(element));
    }
    return out;
}

std::string postman_text_or_joined(const ordered_json* value, std::string_view separator) {
    if (const std::string* text = text_of(value)) return *text;
    // For example, a host list of "api" and "test" with "." gives "api.test". A null pointer or
    // another JSON type ends in the empty text below.
    if (value != nullptr && value->is_array()) return join(postman_array_item_text(*value), separator);
    return {};
}

std::vector<std::string> array_text_elements(const ordered_json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const ordered_json& element : array) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

model::StringMap postman_key_value_map(const ordered_json* value) {
    model::StringMap out;
    // Headers come either as one text block or as a list. In the block, lines without a colon or
    // without a name are skipped; in the list, entries that are disabled or lack a text key are.
    if (const std::string* text = text_of(value)) {
        std::string_view rest(*text);
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // `rest` moves on before the line is examined, so the `continue` statements below
            // cannot loop forever. Without a further line feed it becomes empty and ends the loop.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // Lines may end in CRLF; the split at the line feed leaves the carriage return behind.
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Only the first colon splits, so "Host: h:80" gives the name "Host" and the value
            // "h:80".
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = base::trim_unicode_space(line.substr(0, colon));
            if (name.empty()) continue;
            out.insert_or_assign(std::string(name), std::string(base::trim_unicode_space(line.substr(colon + 1))));
        }
    } else if (value != nullptr && value->is_array()) {
        for (const ordered_json& entry : *value) {
            if (request_entry_disabled(entry)) continue;
            const std::string* key = text_of(member(entry, "key"));
            if (key == nullptr) continue;
            // An enabled entry without a `value` is kept with an empty text.
            out.insert_or_assign(*key, json_value_text(member(entry, "value")));
        }
    }
    return out;
}

std::optional<std::string> urlencoded_pair_text(const ordered_json& entry) {
    if (request_entry_disabled(entry)) return std::nullopt;
    const std::string* key = text_of(member(entry, "key"));
    if (key == nullptr) return std::nullopt;
    // An entry with a key but no value still makes a pair: the key "a" alone gives "a=".
    return fmt::format("{}={}", *key, json_value_text(member(entry, "value")));
}

std::vector<std::string> postman_urlencoded_pairs(const ordered_json& entries) {
    std::vector<std::string> out;
    if (!entries.is_array()) return out;
    for (const ordered_json& entry : entries) {
        // Skipped entries leave no empty text behind, so joining the result with "&" yields no
        // doubled separators.
        if (auto pair = urlencoded_pair_text(entry)) out.push_back(std::move(*pair));
    }
    return out;
}

void postman_item_fold(const std::vector<std::string>& paths, std::string_view key,
                       const std::optional<std::string>& content_type, std::vector<model::FormDataPart>& parts) {
    // Parts are appended after those already there, which keeps the form's order. Two paths give
    // two parts of the same name, and an empty list adds nothing.
    for (const std::string& path : paths) {
        parts.push_back(model::FormDataPart{std::string(key), path, model::FormDataKind::file, content_type});
    }
}

std::vector<model::Example> postman_examples_from_responses(const ordered_json& responses) {
    std::vector<model::Example> out;
    if (!responses.is_array()) return out;
    for (const ordered_json& response : responses) {
        // The defaults stand in for whatever is missing, so even an element that is no object
        // gives an example named "example" with status 200.
        model::Example example;
        const std::string* name = text_of(member(response, "name"));
        example.name = name != nullptr ? *name : "example";
        example.status = 200;
        // Only a whole number written without sign, fraction or exponent counts.
        if (const ordered_json* code = member(response, "code"); code != nullptr && code->is_number_unsigned()) {
            const auto n = code->get<std::uint64_t>();
            // The status has 16 bits, and without this limit the cast would wrap: 65740 would
            // become 204. A larger number leaves the default 200.
            if (n < 65536) example.status = static_cast<std::uint16_t>(n);
        }
        example.headers = postman_key_value_map(member(response, "header"));
        std::string body = json_value_text(member(response, "body"));
        // A missing body and an empty one end up the same: example.body keeps its default.
        if (!body.empty()) example.body = base::Value(std::move(body));
        out.push_back(std::move(example));
    }
    return out;
}

// ---- auth -----------------------------------------------------------------------------------

std::optional<std::string> postman_auth_param(const ordered_json& auth, std::string_view section, std::string_view name) {
    const ordered_json* part = member(auth, section);
    if (part == nullptr) return std::nullopt;
    // Both shapes lead to the same answer: {"basic": {"username": "u"}} and {"basic": [{"key":
    // "username", "value": "u"}]} each give "u" for section "basic" and name "username".
    if (part->is_object()) {
        if (const std::string* text = text_of(member(*part, name))) return *text;
        return std::nullopt;
    }
    if (part->is_array()) {
        for (const ordered_json& entry : *part) {
            const std::string* key = text_of(member(entry, "key"));
            if (key == nullptr || *key != name) continue;
            if (const std::string* text = text_of(member(entry, "value"))) return *text;
            // The first entry with the name decides. If its value is not a text the search stops,
            // and a later entry of the same name is not tried.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<model::Auth> postman_auth(const ordered_json& auth) {
    const std::string* type = text_of(member(auth, "type"));
    if (type == nullptr) return std::nullopt;
    if (*type == "basic") {
        auto username = postman_auth_param(auth, "basic", "username");
        auto password = postman_auth_param(auth, "basic", "password");
        // Both must be present as texts, but an empty text counts as present, so a blank password
        // still gives basic auth.
        if (!username || !password) return std::nullopt;
        return model::Auth(model::BasicAuth{std::move(*username), std::move(*password)});
    }
    if (*type == "bearer") {
        auto token = postman_auth_param(auth, "bearer", "token");
        if (!token) return std::nullopt;
        return model::Auth(model::BearerAuth{std::move(*token)});
    }
    if (*type == "apikey") {
        auto in = postman_auth_param(auth, "apikey", "in");
        auto key = postman_auth_param(auth, "apikey", "key");
        auto value = postman_auth_param(auth, "apikey", "value");
        if (!in || !key || !value) return std::nullopt;
        // Exactly "query" selects the query; every other text means a header. An absent `in` has
        // already given no auth above.
        const auto location = *in == "query" ? model::ApiKeyLocation::query : model::ApiKeyLocation::header;
        return model::Auth(model::ApiKeyAuth{std::move(*key), std::move(*value), location});
    }
    if (*type == "oauth2") {
        auto token = postman_auth_param(auth, "oauth2", "accessToken");
        // An empty access token counts as none here, whereas the bearer branch accepts an empty
        // token.
        if (!token || token->empty()) return std::nullopt;
        return model::Auth(model::BearerAuth{std::move(*token)});
    }
    return std::nullopt;
}

// ---- request --------------------------------------------------------------------------------

namespace {

// The URL of an object `url` and its params; URL variables go to the collection.
base::Status read_url_object(const ordered_json& url, model::Request& out, model::VariableMap& collection_variables) {
    // A text `raw` wins outright; protocol, host, port and path are then not read.
    if (const std::string* raw = text_of(member(url, "raw"))) {
        // The query is cut off because the `query` list below fills out.params; left in the URL as
        // well, the same parameters would appear twice.
        out.url = url_path_params_to_placeholders(strip_query_and_fragment(*raw));
    } else {
        const std::string host = postman_text_or_joined(member(url, "host"), ".");
        const std::string path = postman_text_or_joined(member(url, "path"), "/");
        // Either part alone is enough to build a URL. This failure comes before any variable is
        // added to the collection.
        if (host.empty() && path.empty()) {
            return base::fail(base::app_error_new("import_error", "request url object without raw, host or path"));
        }
        std::string text;
        if (const std::string* protocol = text_of(member(url, "protocol")); protocol != nullptr && !protocol->empty()) {
            text = *protocol + "://";
        }
        text += host;
        if (const ordered_json* port = member(url, "port")) {
            const std::string port_text = json_value_text(*port);
            if (!port_text.empty()) text += ":" + port_text;
        }
        if (!path.empty()) {
            // Leading slashes are dropped so that exactly one follows the host: "//a/b" gives
            // "/a/b", and a path of slashes alone gives "/".
            const std::size_t first = path.find_first_not_of('/');
            text += "/";
            if (first != std::string::npos) text += path.substr(first);
        }
        out.url = url_path_params_to_placeholders(text);
    }
    if (const ordered_json* variables = member(url, "variable"); variables != nullptr && variables->is_array()) {
        for (const ordered_json& entry : *variables) {
            const std::string* key = text_of(member(entry, "key"));
            const ordered_json* value = member(entry, "value");
            if (key == nullptr || value == nullptr) continue;
            // These variables supply the values for the placeholders made from ":name" segments. A
            // name already in the map keeps its value, whether it came from the collection or from
            // an earlier entry or request sharing the map.
            if (collection_variables.find(*key) == collection_variables.end()) {
                collection_variables.emplace(*key, model::VariableValue(json_value_text(*value)));
            }
        }
    }
    if (const ordered_json* query = member(url, "query"); query != nullptr && query->is_array()) {
        for (const ordered_json& entry : *query) {
            if (request_entry_disabled(entry)) continue;
            const std::string* key = text_of(member(entry, "key"));
            if (key == nullptr) continue;
            // Params hold one value per name, so for a repeated key the last enabled entry wins.
            out.params.insert_or_assign(*key, json_value_text(member(entry, "value")));
        }
    }
    return {};
}

void read_body(const ordered_json& body, model::Request& out) {
    const std::string* mode_text = text_of(member(body, "mode"));
    // A body without a text `mode` is read as raw.
    const std::string mode = mode_text != nullptr ? *mode_text : "raw";
    if (mode == "raw") {
        out.body_mode = model::BodyMode::raw;
        if (const std::string* raw = text_of(member(body, "raw"))) out.body = base::Value(*raw);
        // Each lookup takes the result of the one inside it, so a gap at any level ends as a null
        // `language` and no header is added.
        const std::string* language = text_of(member(member(member(body, "options"), "raw"), "language"));
        if (language == nullptr) return;
        const auto type = raw_language_type(*language);
        if (!type) return;
        // The names are compared without regard to case, so a "content-type" header the request
        // already has is kept and no second one is added. This works only if out.headers is filled
        // before read_body runs.
        for (const auto& [name, value] : out.headers) {
            if (base::ascii_iequals(name, "content-type")) return;
        }
        out.headers.insert_or_assign("Content-Type", std::string(*type));
    } else if (mode == "urlencoded") {
        out.body_mode = model::BodyMode::urlencoded;
        const ordered_json* entries = member(body, "urlencoded");
        // With no `urlencoded` member the body is set to an empty text, not left unset.
        out.body = base::Value(entries != nullptr ? join(postman_urlencoded_pairs(*entries), "&") : std::string());
    } else if (mode == "formdata") {
        out.body_mode = model::BodyMode::formdata;
        const ordered_json* entries = member(body, "formdata");
        if (entries == nullptr || !entries->is_array()) return;
        for (const ordered_json& entry : *entries) {
            if (request_entry_disabled(entry)) continue;
            const std::string* key = text_of(member(entry, "key"));
            if (key == nullptr) continue;
            std::optional<std::string> content_type;
            if (const std::string* ct = text_of(member(entry, "contentType"))) content_type = *ct;
            const std::string* type = text_of(member(entry, "type"));
            if (type != nullptr && *type == "file") {
                const ordered_json* src = member(entry, "src");
                std::vector<std::string> paths;
                // `src` is one path or a list of paths. If it is neither, `paths` stays empty and
                // the entry adds no part.
                if (const std::string* one = text_of(src)) {
                    paths.push_back(*one);
                } else if (src != nullptr && src->is_array()) {
                    paths = array_text_elements(*src);
                }
                postman_item_fold(paths, *key, content_type, out.form_data);
            } else {
                out.form_data.push_back(model::FormDataPart{*key, json_value_text(member(entry, "value")),
                                                            model::FormDataKind::text, content_type});
            }
        }
        // Called after the loop, when form_data holds all the parts of this body.
        note_file_parts_outside(out);
    } else if (mode == "graphql") {
        out.body_mode = model::BodyMode::graphql;
        const ordered_json* graphql = member(body, "graphql");
        out.body = graphql_body_from_parts(json_value_text(member(graphql, "query")), member(graphql, "variables"));
    } else if (mode == "file") {
        // Neither the body nor its mode is set here; just the note records the file's path. The
        // unsupported modes below are treated the same way.
        append_note_line(out.notes,
                         fmt::format("Body file '{}' was not imported; attach it again in Kelvanore.",
                                     json_value_text(member(member(body, "file"), "src"))));
    } else {
        append_note_line(out.notes, fmt::format("Postman body mode '{}' is not supported; body left empty.", mode));
    }
}

}  // namespace

// Each failure is returned before collection_variables is touched, so a failed request leaves the
// map as it was. Keep new checks that can fail ahead of the URL step to preserve this.
base::Result<model::Request> postman_request_from_item(const ordered_json& request, std::string_view name,
                                                       const ordered_json* description,
                                                       model::VariableMap& collection_variables) {
    model::Request out;
    out.name = std::string(name);
    // Notes are set before the body is read because read_body may append a line to them. The
    // request's own description is used only when the one passed in gives an empty text.
    out.notes = postman_description_text(description);
    if (out.notes.empty()) out.notes = postman_description_text(member(request, "description"));
    // A request that is just a text is its URL, query included; it has no members to read, so it
    // returns early.
    if (request.is_string()) {
        out.url = url_path_params_to_placeholders(request.get_ref<const std::string&>());
        return out;
    }
    const std::string* method_text = text_of(member(request, "method"));
    // A missing method, or one that is not a text, counts as GET; a text the parser rejects fails
    // the whole request.
    auto method = parse_import_method(method_text != nullptr ? std::string_view(*method_text) : "GET");
    if (!method) return base::fail(std::move(method.error()));
    out.method = *method;

    const ordered_json* url = member(request, "url");
    if (const std::string* text = text_of(url)) {
        // A text URL keeps its query in place and leaves out.params alone, unlike an object URL,
        // whose query becomes params.
        out.url = url_path_params_to_placeholders(*text);
    } else if (url != nullptr && url->is_object()) {
        if (auto read = read_url_object(*url, out, collection_variables); !read) return base::fail(std::move(read.error()));
    } else {
        return base::fail(base::app_error_new("import_error", "request without url"));
    }
    // Headers must come before the body, which looks through them before adding a Content-Type; in
    // the other order this assignment would also wipe out the added one.
    out.headers = postman_key_value_map(member(request, "header"));
    if (const ordered_json* body = member(request, "body")) read_body(*body, out);
    if (const ordered_json* auth = member(request, "auth")) out.auth = postman_auth(*auth);
    return out;
}

}  // namespace kv::import
