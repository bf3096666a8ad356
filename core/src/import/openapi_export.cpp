// The OpenAPI 3.0.3 document of a collection, built as a structured value whose mappings keep
// their insertion order and then written by the YAML writer.

#include <set>
#include <string>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/yaml_value.hpp"
#include "base/text.hpp"
#include "import/docs_export.hpp"
#include "import/openapi_export.hpp"
#include "model/naming.hpp"
#include "model/request_json.hpp"
#include "model/template_url.hpp"

namespace kv::import {

namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;

// Appends without looking for an equal key, so putting one key twice would give the mapping two
// entries. Callers that can meet a repeated key check before they call. The order of the calls is
// the order of the keys in the written document.
void put(ValueMap& map, std::string key, Value value) { map.emplace_back(Value(std::move(key)), std::move(value)); }

Value string_schema() {
    ValueMap schema;
    put(schema, "type", "string");
    return Value(std::move(schema));
}

std::string lower_method(model::Method method) { return base::ascii_lower(base::enum_name(method)); }

// "application/json" for a mapping, a sequence or a text that reads as one JSON value (tags
// looked through); "text/plain" for anything else.
std::string_view media_type(const Value& body) {
    const Value* v = &body;
    while (v->is<base::Tagged>()) v = v->as<base::Tagged>().value.get();
    if (v->is<ValueMap>() || v->is<ValueList>()) return "application/json";
    if (v->is<std::string>() && base::parse_json_value(v->as<std::string>())) return "application/json";
    // A body that is itself a bare number, boolean or null ends here as well: only mappings, lists
    // and strings are tested above, so the string "42" counts as JSON while the number 42 does
    // not.
    return "text/plain";
}

// The origin is written as the server's url. When it rests on a base variable, that variable is
// declared beside it with a default, which OpenAPI requires of each server variable, so one is
// written even if the collection has no such variable.
Value server_object(const model::TemplateUrl& url, const model::VariableMap& variables) {
    ValueMap server;
    put(server, "url", url.origin);
    if (url.base_variable) {
        std::string fallback(openapi_default_server);
        auto it = variables.find(*url.base_variable);
        // Only a variable held as a plain string replaces the fallback; one held as another
        // alternative keeps openapi_default_server, and its content stays out of the document.
        if (it != variables.end() && std::holds_alternative<std::string>(it->second)) {
            fallback = std::get<std::string>(it->second);
        }
        ValueMap variable;
        put(variable, "default", std::move(fallback));
        ValueMap named;
        put(named, *url.base_variable, Value(std::move(variable)));
        put(server, "variables", Value(std::move(named)));
    }
    return Value(std::move(server));
}

// One entry for `securitySchemes`: the key that an operation's `security` refers to, and the
// object stored under it.
struct Scheme {
    std::string name;
    Value object;
};

// The name depends on the kind of auth alone, so requests with different bearer tokens share the
// one "bearerAuth" entry. The final std::get throws for any alternative but ApiKeyAuth, so a new
// kind of auth needs its own branch before it.
Scheme security_scheme(const model::Auth& auth) {
    ValueMap scheme;
    if (std::holds_alternative<model::BasicAuth>(auth)) {
        put(scheme, "type", "http");
        put(scheme, "scheme", "basic");
        return {"basicAuth", Value(std::move(scheme))};
    }
    if (std::holds_alternative<model::BearerAuth>(auth)) {
        put(scheme, "type", "http");
        put(scheme, "scheme", "bearer");
        return {"bearerAuth", Value(std::move(scheme))};
    }
    const auto& key = std::get<model::ApiKeyAuth>(auth);
    put(scheme, "type", "apiKey");
    put(scheme, "name", key.key);
    put(scheme, "in", key.in == model::ApiKeyLocation::query ? "query" : "header");
    return {"apiKeyAuth", Value(std::move(scheme))};
}

// Collects the parts of the document while requests are added, then assembles them once. Call add
// for each request and finish last, since finish moves the collected parts out. The collection is
// held by reference and must outlive the builder.
class DocumentBuilder {
public:
    explicit DocumentBuilder(const model::Collection& collection) : collection_(collection) {}

    void add(const model::RequestEntry& entry) {
        const model::Request& request = entry.request;
        const model::TemplateUrl url = model::parse_template_url(request.url);
        // insert reports true only for an origin not met before, so servers are listed once each
        // in the order first met. This runs before the duplicate check below, so a request that is
        // then skipped still contributes its server.
        if (!url.origin.empty() && origins_.insert(url.origin).second) {
            servers_.push_back(server_object(url, collection_.meta.variables));
        }
        model::OpenApiPath path = model::to_openapi_path(url.path);
        const std::string method = lower_method(request.method);
        // The reference points into paths_ and is used again at the end of this method. Nothing in
        // between may add a path, as that could move the elements; operation does not touch
        // paths_.
        ValueMap& item = path_item(path.path);
        // With two GET requests for /users, the second finds "get" here and returns before
        // operation runs, so it uses up no operation id and adds no security scheme.
        for (const auto& [key, unused] : item) {
            if (key.as<std::string>() == method) {
                warnings_.push_back(fmt::format("{} {}, appears more than once; kept the first (\u201c{}\u201d skipped)",
                                                base::enum_name(request.method), path.path, request.name));
                return;
            }
        }
        put(item, method, operation(entry, path));
    }

    // Callable only on an rvalue because it empties servers_, paths_, schemes_ and warnings_ into
    // the result.
    base::Result<OpenApiExport> finish() && {
        const model::CollectionMeta& meta = collection_.meta;
        ValueMap doc;
        put(doc, "openapi", "3.0.3");
        ValueMap info;
        put(info, "title", meta.name);
        if (auto notes = base::trim_unicode_space(meta.notes); !notes.empty()) put(info, "description", std::string(notes));
        put(info, "version", "1.0.0");
        put(doc, "info", Value(std::move(info)));
        // Servers and components are left out when empty, but `paths` is written even without
        // entries because OpenAPI 3.0 requires the key.
        if (!servers_.empty()) put(doc, "servers", Value(std::move(servers_)));
        put(doc, "paths", Value(std::move(paths_)));
        if (!schemes_.empty()) {
            ValueMap components;
            put(components, "securitySchemes", Value(std::move(schemes_)));
            put(doc, "components", Value(std::move(components)));
        }
        auto text = base::value_to_yaml(Value(std::move(doc)));
        if (!text) {
            return base::fail(base::app_error_with_detail("export_error", "cannot serialize OpenAPI document",
                                                          std::move(text.error())));
        }
        return OpenApiExport{std::move(*text), std::move(warnings_)};
    }

private:
    // The index keeps positions, which stay right as paths_ grows. The size passed to try_emplace
    // is the slot that the put below then fills: with two paths stored, a new one is recorded as 2
    // and appended at 2.
    ValueMap& path_item(const std::string& path) {
        auto [it, added] = path_index_.try_emplace(path, paths_.size());
        if (added) put(paths_, path, Value(ValueMap{}));
        return paths_[it->second].second.as<ValueMap>();
    }

    // OpenAPI wants operation ids unique in the whole document. Three requests whose stem is
    // "list" become "list", "list-2" and "list-3"; a numbered form already claimed by another name
    // is passed over.
    std::string operation_id(std::string_view name) {
        const std::string stem = model::request_file_stem(name);
        std::string candidate = stem;
        for (unsigned n = 2; !operation_ids_.insert(candidate).second; ++n) candidate = fmt::format("{}-{}", stem, n);
        return candidate;
    }

    // Besides building the object, this claims an operation id and may change schemes_, so it must
    // run only for a request that is kept.
    Value operation(const model::RequestEntry& entry, const model::OpenApiPath& path) {
        const model::Request& request = entry.request;
        ValueMap op;
        put(op, "operationId", operation_id(request.name));
        put(op, "summary", request.name);
        if (auto notes = base::trim_unicode_space(request.notes); !notes.empty()) {
            put(op, "description", std::string(notes));
        }
        // The folder path as a whole is one tag, such as "admin/users"; a request at the top level
        // has no parent path and gets no tags.
        if (const std::string tag = base::to_forward_slashes(entry.path.parent_path()); !tag.empty()) {
            put(op, "tags", Value(ValueList{Value(tag)}));
        }
        ValueList parameters;
        for (const std::string& name : path.params) {
            ValueMap p;
            put(p, "name", name);
            put(p, "in", "path");
            // OpenAPI demands `required: true` on path parameters; the query and header entries
            // below leave it out and so are optional.
            put(p, "required", true);
            put(p, "schema", string_schema());
            parameters.emplace_back(std::move(p));
        }
        // Appends to `parameters` through a reference, so it must not be called once the list has
        // been moved into the operation.
        auto listed = [&parameters](std::string_view where, const std::string& name, const std::string& example) {
            ValueMap p;
            put(p, "name", name);
            put(p, "in", std::string(where));
            put(p, "schema", string_schema());
            put(p, "example", example);
            parameters.emplace_back(std::move(p));
        };
        for (const auto& [name, value] : request.params) listed("query", name, value);
        for (const auto& [name, value] : request.headers) {
            if (!docs_header_hidden(name, true)) listed("header", name, value);
        }
        if (!parameters.empty()) put(op, "parameters", Value(std::move(parameters)));
        if (request.body) {
            ValueMap example;
            put(example, "example", *request.body);
            ValueMap content;
            put(content, std::string(media_type(*request.body)), Value(std::move(example)));
            ValueMap body;
            put(body, "content", Value(std::move(content)));
            put(op, "requestBody", Value(std::move(body)));
        }
        put(op, "responses", responses(request));
        if (request.auth) {
            Scheme scheme = security_scheme(*request.auth);
            bool replaced = false;
            // Keeps one entry per scheme name, since put would add a second. A later request with
            // the same kind of auth replaces the object in place, leaving its position unchanged.
            for (auto& [key, object] : schemes_) {
                if (key.as<std::string>() == scheme.name) {
                    object = scheme.object;
                    replaced = true;
                }
            }
            if (!replaced) put(schemes_, scheme.name, scheme.object);
            ValueMap requirement;
            // The list holds OAuth scopes, and OpenAPI 3.0 requires it to be empty for the http
            // and apiKey types used here.
            put(requirement, scheme.name, Value(ValueList{}));
            put(op, "security", Value(ValueList{Value(std::move(requirement))}));
        }
        return Value(std::move(op));
    }

    // An operation must have at least one response, so a request without saved examples gets a
    // bare 200.
    static Value responses(const model::Request& request) {
        ValueMap out;
        if (request.examples.empty()) {
            ValueMap ok;
            put(ok, "description", "OK");
            put(out, "200", Value(std::move(ok)));
            return Value(std::move(out));
        }
        std::set<std::uint16_t> statuses;
        for (const model::Example& example : request.examples) {
            // Responses are keyed by status, so the first example of each wins: 200, 404, 200
            // gives two entries, with the second 200 dropped.
            if (!statuses.insert(example.status).second) continue;
            ValueMap response;
            put(response, "description", example.name);
            if (example.body) {
                ValueMap json;
                put(json, "example", *example.body);
                ValueMap content;
                put(content, "application/json", Value(std::move(json)));
                put(response, "content", Value(std::move(content)));
            }
            put(out, std::to_string(example.status), Value(std::move(response)));
        }
        return Value(std::move(out));
    }

    const model::Collection& collection_;
    std::set<std::string, std::less<>> origins_;
    ValueList servers_;
    ValueMap paths_;
    std::unordered_map<std::string, std::size_t> path_index_;
    std::set<std::string, std::less<>> operation_ids_;
    ValueMap schemes_;
    std::vector<std::string> warnings_;
};

}  // namespace

// The order of collection.requests decides which duplicate operation is kept, which request gets
// an unnumbered id, and how servers and paths are ordered.
base::Result<OpenApiExport> export_openapi(const model::Collection& collection) {
    DocumentBuilder builder(collection);
    for (const model::RequestEntry& entry : collection.requests) builder.add(entry);
    return std::move(builder).finish();
}

}  // namespace kv::import
