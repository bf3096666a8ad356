// The Markdown documentation of a collection, built by appending to one text.

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_ordered.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/yaml_value.hpp"
#include "import/docs_export.hpp"
#include "import/markdown_docs.hpp"
#include "model/request_json.hpp"

namespace kv::import {

namespace {

// The JSON form of a body for display, members in the mapping's order: mappings need text keys; a tagged value is an object of
// one member "!tag"; a float that is not finite is null. Nothing for a value that has no such
// form or nests deeper than values may.
std::optional<nlohmann::ordered_json> body_json(const base::Value& value, std::size_t level) {
    // The body itself is level 0 and each list, mapping or tag adds one, so [[1]] is visited at
    // levels 0, 1 and 2. The check comes before the visit and so bounds the recursion, and a value
    // sitting exactly at the limit is still converted.
    if (level > base::value_max_nesting) return std::nullopt;
    return std::visit(
        [&](const auto& x) -> std::optional<nlohmann::ordered_json> {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, base::Value::Null>) {
                return nlohmann::ordered_json();
            } else if constexpr (std::is_same_v<X, double>) {
                // JSON has no number for infinity or NaN, so null takes its place and the rest of
                // the body can still be shown as JSON.
                if (!std::isfinite(x)) return nlohmann::ordered_json();
                return nlohmann::ordered_json(x);
            } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, std::uint64_t> ||
                                 std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::string>) {
                return nlohmann::ordered_json(x);
            } else if constexpr (std::is_same_v<X, base::ValueList>) {
                nlohmann::ordered_json out = nlohmann::ordered_json::array();
                for (const base::Value& e : x) {
                    auto element = body_json(e, level + 1);
                    // One element without a JSON form gives up the whole body, not just that
                    // element: the empty result passes up through each level, and write_body_block
                    // then shows everything as YAML.
                    if (!element) return std::nullopt;
                    out.push_back(std::move(*element));
                }
                return out;
            } else if constexpr (std::is_same_v<X, base::ValueMap>) {
                base::OrderedObjectBuilder out;
                for (const auto& [k, e] : x) {
                    // A JSON member name must be text, so a mapping such as {1: a} has no JSON
                    // form and the key is not turned into "1".
                    if (!k.template is<std::string>()) return std::nullopt;
                    auto member = body_json(e, level + 1);
                    if (!member) return std::nullopt;
                    out.set(k.template as<std::string>(), std::move(*member));
                }
                return std::move(out).finish();
            } else {
                // What is left is a tagged value, reached through a pointer that must not be null.
                // A text "a" tagged "ref" becomes {"!ref":"a"}, so even a tagged scalar is an
                // object afterwards and lands in the json fence.
                auto inner = body_json(*x->value, level + 1);
                if (!inner) return std::nullopt;
                nlohmann::ordered_json out = nlohmann::ordered_json::object();
                out["!" + x->tag] = std::move(*inner);
                return out;
            }
        },
        value.v);
}

// The title and table head wait for the first row that is really shown. An empty map, or a header
// map whose names are all hidden, therefore leaves no trace, and the closing blank line is tied to
// the same flag. With `headers` false no name is filtered, so a query parameter or capture that
// shares its name with a hidden header is still listed.
void write_name_value_table(std::string& out, std::string_view title, const model::StringMap& map, bool headers) {
    bool opened = false;
    for (const auto& [name, value] : map) {
        if (headers && docs_header_hidden(name, false)) continue;
        if (!opened) {
            out += fmt::format("{}:\n\n| Name | Value |\n|---|---|\n", title);
            opened = true;
        }
        out += fmt::format("| `{}` | `{}` |\n", name, value);
    }
    if (opened) out += '\n';
}

// Goes by the position of the alternative in model::Auth, so reordering that variant would change
// the labels without a compile error, and an alternative added at the end would show as "API key".
// Only the label reaches the document, never the credentials.
std::string_view auth_kind(const model::Auth& auth) {
    switch (auth.index()) {
        case 0: return "Basic";
        case 1: return "Bearer token";
        default: return "API key";
    }
}

// Each section ends with a blank line of its own, which lets any of them be left out without
// running its neighbours together. Keep that when adding one, as Markdown needs the gap before a
// heading, table or fence. Notes holding nothing but white space count as absent.
void write_request(std::string& out, const model::Request& request) {
    out += fmt::format("### {} {}\n\n`{}`\n\n", base::enum_name(request.method), request.name, request.url);
    const std::string_view notes = base::trim_unicode_space(request.notes);
    if (!notes.empty()) out += fmt::format("{}\n\n", notes);
    write_name_value_table(out, "Query parameters", request.params, false);
    write_name_value_table(out, "Headers", request.headers, true);
    if (request.auth) out += fmt::format("Auth: {}\n\n", auth_kind(*request.auth));
    if (request.body) {
        out += "Body:\n\n";
        write_body_block(out, *request.body);
    }
    // Form fields do not depend on the body: a request that has both gets both sections.
    if (!request.form_data.empty()) {
        out += "Form data:\n\n| Field | Type | Value |\n|---|---|---|\n";
        for (const model::FormDataPart& part : request.form_data) {
            out += fmt::format("| `{}` | {} | `{}` |\n", part.name,
                               part.kind == model::FormDataKind::file ? "File" : "Text", part.value);
        }
        out += '\n';
    }
    write_name_value_table(out, "Capture", request.capture, false);
    if (!request.examples.empty()) {
        out += "Examples:\n\n";
        for (const model::Example& example : request.examples) {
            out += fmt::format("**{} {}**\n\n", example.status, example.name);
            // Each condition is a paragraph of its own, parameters before headers, placed between
            // the example's title and its body.
            if (example.when) {
                for (const auto& [name, value] : example.when->param) {
                    out += fmt::format("when param `{}` = `{}`\n\n", name, value);
                }
                for (const auto& [name, value] : example.when->header) {
                    out += fmt::format("when header `{}` = `{}`\n\n", name, value);
                }
            }
            if (example.body) write_body_block(out, *example.body);
        }
    }
}

}  // namespace

void write_body_block(std::string& out, const base::Value& body) {
    // Having a JSON form is not enough: a bare number such as 42 converts too, but only arrays and
    // objects take the json fence. If writing the JSON text fails, control falls through to the
    // plain fence below.
    if (auto json = body_json(body, 0); json && (json->is_array() || json->is_object())) {
        if (auto text = base::to_json_text(*json, base::JsonStyle::pretty)) {
            out += fmt::format("```json\n{}\n```\n\n", *text);
            return;
        }
    }
    // A text is copied untrimmed, unlike the YAML form. If the YAML cannot be written either,
    // `text` stays empty and an empty fence is put out, so the "Body:" line from write_request is
    // always followed by a block.
    std::string text;
    if (body.is<std::string>()) {
        text = body.as<std::string>();
    } else if (auto yaml = base::value_to_yaml(body)) {
        text = std::string(base::trim_unicode_space(*yaml));
    }
    out += fmt::format("```\n{}\n```\n\n", text);
}

std::string export_markdown_docs(const model::Collection& collection) {
    const model::CollectionMeta& meta = collection.meta;
    std::string out;
    // A rough guess of 1 KiB for each request to save reallocations; longer documents simply grow.
    out.reserve(1024 + collection.requests.size() * 1024);
    out += fmt::format("# {}\n\n", meta.name);
    const std::string_view notes = base::trim_unicode_space(meta.notes);
    if (!notes.empty()) out += fmt::format("{}\n\n", notes);
    if (!meta.variables.empty()) {
        out += "## Variables\n\n| Name | Value |\n|---|---|\n";
        for (const auto& [name, value] : meta.variables) {
            const std::string shown = std::holds_alternative<std::string>(value)
                                          ? fmt::format("`{}`", std::get<std::string>(value))
                                          : fmt::format("keychain `{}`", std::get<model::VariableSecret>(value).keychain);
            out += fmt::format("| `{}` | {} |\n", name, shown);
        }
        out += '\n';
    }
    if (!collection.environments.empty()) {
        out += "## Environments\n\n";
        for (const model::Environment& environment : collection.environments) {
            out += fmt::format("- {}\n", environment.name);
        }
        out += '\n';
    }
    // The map holds pointers into `collection`, which outlives it, so no request is copied. Its
    // key order puts the empty folder name first, and within a folder the requests keep their
    // order in the collection.
    std::map<std::string, std::vector<const model::Request*>> groups;
    for (const model::RequestEntry& entry : collection.requests) {
        // The key is the whole parent path: "users/admin/get.yaml" goes under the heading
        // "users/admin", at the same heading level as "users" and not inside it.
        groups[base::to_forward_slashes(entry.path.parent_path())].push_back(&entry.request);
    }
    for (const auto& [folder, requests] : groups) {
        out += fmt::format("## {}\n\n", folder.empty() ? std::string_view("Requests") : std::string_view(folder));
        for (const model::Request* request : requests) write_request(out, *request);
    }
    return out;
}

}  // namespace kv::import
