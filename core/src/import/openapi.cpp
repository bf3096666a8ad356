/*
 * Turns a parsed OpenAPI or Swagger document into a collection with one request per path and
 * method. A run takes the name and notes, settles the base address, then walks paths and methods
 * in key order, building each request and either adding it to the result or handing it to a sink.
 * Sample bodies come from literal examples where the document has them and otherwise from a
 * depth-limited, budgeted walk over the schemas. One lookup object serves the whole run and keeps
 * addresses into the document, so the document must stay alive and unchanged until the run ends.
 */
#include "import/openapi.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/app_error.hpp"
#include "base/read_messages.hpp"
#include "base/text.hpp"
#include "base/yaml_value.hpp"
#include "import/detect.hpp"
#include "import/imported_collection.hpp"
#include "model/naming.hpp"

namespace kv::import {

namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;

// The value under any number of YAML tags.
const Value& look(const Value& v) {
    // Follows pointers inside the document and copies nothing, so the address of the result is
    // stable and can serve as an index key in Lookup.
    const Value* p = &v;
    while (p->is<base::Tagged>()) p = p->as<base::Tagged>().value.get();
    return *p;
}

// Null stands for "not a text", so callers test type and presence in one step. The pointer leads
// into the document and must not outlive it.
const std::string* openapi_text_of(const Value& v) {
    const Value& l = look(v);
    return l.is<std::string>() ? &l.as<std::string>() : nullptr;
}

const ValueMap* mapping_of(const Value& v) {
    const Value& l = look(v);
    return l.is<ValueMap>() ? &l.as<ValueMap>() : nullptr;
}

const ValueList* sequence_of(const Value& v) {
    const Value& l = look(v);
    return l.is<ValueList>() ? &l.as<ValueList>() : nullptr;
}

// Key lookups over the document. Large mappings (the schema collections and the paths of a big
// document) are indexed once per import, so that resolving thousands of references does not
// scan thousands of entries each time.
class Lookup {
public:
    // A value that is no mapping and a key that is missing both give null, so callers can chain
    // lookups without checking shapes first. Keys that are not texts never match: an integer key
    // 200 is not found under "200".
    const Value* get(const Value& v, std::string_view key) {
        const ValueMap* m = mapping_of(v);
        if (m == nullptr) return nullptr;
        // Up to 16 entries are scanned directly; a mapping of 17 or more gets an index on its
        // first lookup.
        if (m->size() <= index_threshold) {
            for (const auto& [k, val] : *m) {
                const std::string* t = openapi_text_of(k);
                if (t != nullptr && *t == key) return &val;
            }
            return nullptr;
        }
        // The index is filed under the mapping's address and its keys are views of the document's
        // own texts. Looking up in a temporary mapping would leave entries for an address that
        // another mapping may later take, so pass only values that live as long as this object.
        auto [it, fresh] = indexes_.try_emplace(m);
        if (fresh) {
            for (const auto& [k, val] : *m) {
                const std::string* t = openapi_text_of(k);
                // The first of equal keys answers, as the linear scan does.
                if (t != nullptr) it->second.try_emplace(*t, &val);
            }
        }
        auto found = it->second.find(key);
        return found == it->second.end() ? nullptr : found->second;
    }

private:
    static constexpr std::size_t index_threshold = 16;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<const ValueMap*, std::unordered_map<std::string_view, const Value*, Hash, std::equal_to<>>>
        indexes_;
};

// ---- example values from schemas -----------------------------------------------------------

constexpr std::size_t schema_depth_limit = 7;
// A schema whose objects refer back to themselves multiplies its properties at every level up
// to the depth limit; this many values per example keeps such a document from exhausting memory.
// Properties past the budget are left out, as they are past the depth limit.
constexpr std::size_t example_value_budget = 100'000;

// Builds one example by recursion over a schema. An empty result means "leave this value out", and
// each caller decides what that does: an object drops the property, an array stays empty, an allOf
// skips the member.
struct ExampleBuilder {
    const Value& document;
    Lookup& lookup;
    // Shared by the whole recursion of one example. Each decrement comes after a test for zero at
    // the same call, which matters because the type is unsigned and would wrap to a huge budget.
    std::size_t budget = example_value_budget;

    // JSON Pointer resolution of a local "#/..." reference.
    const Value* resolve(std::string_view ref) {
        // The pointer is walked one segment at a time: "#/components/schemas/Pet" takes three
        // lookups from the document root. References to other files, and a segment that is missing
        // or leads into something other than a mapping, give null.
        if (ref.size() < 2 || !ref.starts_with("#/")) return nullptr;
        std::string_view rest = ref.substr(2);
        const Value* cur = &document;
        while (true) {
            const std::size_t slash = rest.find('/');
            std::string segment(rest.substr(0, slash));
            // "~1" has to be decoded before "~0". The segment "~01" stands for the text "~1"; in
            // the other order it would first become "~1" and then wrongly "/". The step past each
            // replacement keeps a decoded character from being read again.
            for (std::size_t p = 0; (p = segment.find("~1", p)) != std::string::npos; ++p) segment.replace(p, 2, "/");
            for (std::size_t p = 0; (p = segment.find("~0", p)) != std::string::npos; ++p) segment.replace(p, 2, "~");
            cur = lookup.get(*cur, segment);
            if (cur == nullptr) return nullptr;
            if (slash == std::string_view::npos) return cur;
            rest = rest.substr(slash + 1);
        }
    }

    // A literal from the document costs one unit whatever its size, and is copied as it stands,
    // tags included.
    std::optional<Value> copy(const Value& v) {
        if (budget == 0) return std::nullopt;
        --budget;
        return v;
    }

    // Reads the schema in order of preference: a literal value, then allOf, then the first
    // alternative, then the type. The loop replaces recursion for alternatives, since following
    // one yields the same value one level deeper.
    std::optional<Value> build(const Value* schema_in, std::size_t depth) {
        while (true) {
            // Stops schemas that refer back to themselves. An object at depth 6 is still built,
            // but its properties would be at depth 7, so it comes out as an empty mapping.
            if (depth >= schema_depth_limit || budget == 0) return std::nullopt;
            const Value* schema = &look(*schema_in);
            if (const Value* ref = lookup.get(*schema, "$ref")) {
                if (const std::string* r = openapi_text_of(*ref)) {
                    // The target takes the place of the schema holding the reference, so keys
                    // written beside "$ref" are not consulted. A "$ref" that is not a text is
                    // ignored, and one that cannot be resolved gives no example.
                    schema = resolve(*r);
                    if (schema == nullptr) return std::nullopt;
                    schema = &look(*schema);
                }
            }
            if (const Value* ex = lookup.get(*schema, "example")) return copy(*ex);
            if (const Value* def = lookup.get(*schema, "default")) return copy(*def);
            // An enum that is empty or no list falls through to the rules below instead of ending
            // the search.
            if (const Value* en = lookup.get(*schema, "enum")) {
                const ValueList* list = sequence_of(*en);
                if (list != nullptr && !list->empty()) return copy(list->front());
            }
            if (const Value* all = lookup.get(*schema, "allOf")) {
                if (const ValueList* members = sequence_of(*all)) {
                    // The merged object itself costs one unit, besides what its members spend.
                    --budget;
                    ValueMap merged;
                    for (const Value& member : *members) {
                        std::optional<Value> part = build(&member, depth + 1);
                        // Members that yield no mapping add nothing. If none yields one, the
                        // result is an empty mapping, not a missing value.
                        if (!part || !part->is<ValueMap>()) continue;
                        for (auto& [k, v] : part->as<ValueMap>()) {
                            // On a shared key the later member's value wins but the key keeps its
                            // first position: members giving {id: 0} and {id: "string", name:
                            // "string"} merge to id "string", then name "string".
                            auto it = std::find_if(merged.begin(), merged.end(),
                                                   [&](const auto& entry) { return entry.first == k; });
                            if (it != merged.end()) it->second = std::move(v);
                            else merged.emplace_back(std::move(k), std::move(v));
                        }
                    }
                    return Value(std::move(merged));
                }
            }
            const Value* alternatives = lookup.get(*schema, "oneOf");
            if (alternatives == nullptr) alternatives = lookup.get(*schema, "anyOf");
            if (alternatives != nullptr) {
                const ValueList* list = sequence_of(*alternatives);
                if (list != nullptr && !list->empty()) {
                    // The depth grows here although nothing recurses, so an alternative that
                    // refers back to its own schema ends at the depth limit and does not loop
                    // forever.
                    schema_in = &list->front();
                    ++depth;
                    continue;
                }
            }
            return by_type(*schema, depth);
        }
    }

    // Called by build alone, which has already made sure that the budget is not zero; the
    // decrement below relies on that.
    std::optional<Value> by_type(const Value& schema, std::size_t depth) {
        const Value* properties = lookup.get(schema, "properties");
        std::string type;
        // A "type" that is missing or no single text, such as a list of types, is inferred: an
        // object when there are properties, a text otherwise.
        if (const Value* t = lookup.get(schema, "type"); t != nullptr && openapi_text_of(*t) != nullptr) type = *openapi_text_of(*t);
        else type = properties != nullptr ? "object" : "string";
        --budget;
        if (type == "object") {
            ValueMap out;
            if (properties != nullptr) {
                if (const ValueMap* props = mapping_of(*properties)) {
                    for (const auto& [k, v] : *props) {
                        std::optional<Value> example = build(&v, depth + 1);
                        // Properties keep their document order, and one without an example is left
                        // out instead of being written as null.
                        if (example) out.emplace_back(k, std::move(*example));
                    }
                }
            }
            return Value(std::move(out));
        }
        // An array shows one item, or none when "items" is missing or its example was cut off by
        // the depth or the budget.
        if (type == "array") {
            ValueList out;
            if (const Value* items = lookup.get(schema, "items")) {
                std::optional<Value> example = build(items, depth + 1);
                if (example) out.push_back(std::move(*example));
            }
            return Value(std::move(out));
        }
        if (type == "integer" || type == "number") return Value(std::uint64_t{0});
        if (type == "boolean") return Value(true);
        // Reached by "string" and by type names not handled above, which therefore also become a
        // text. The format picks a value of the right shape, and an unknown format gives the plain
        // word.
        std::string_view format;
        if (const Value* f = lookup.get(schema, "format"); f != nullptr && openapi_text_of(*f) != nullptr) format = *openapi_text_of(*f);
        if (format == "uri" || format == "url") return Value("https://example.com");
        if (format == "email") return Value("user@example.com");
        if (format == "uuid") return Value("00000000-0000-4000-8000-000000000000");
        if (format == "date") return Value("2026-01-01");
        if (format == "date-time") return Value("2026-01-01T00:00:00Z");
        return Value("string");
    }
};

// A plausible example value for a schema of `document`: literal examples first, then allOf,
// oneOf/anyOf, then the type. Local "#/" references are followed; nothing at depth 7 or more.
std::optional<Value> schema_example(const Value& schema, const Value& document, Lookup& lookup) {
    // A new builder per call gives each example its full budget, while the lookup and its indexes
    // are shared across the import.
    ExampleBuilder builder{document, lookup};
    return builder.build(&schema, 0);
}

// ---- the importer --------------------------------------------------------------------------

// The text of a mapping key for sorting: a text, an integer as its decimal text, else empty.
std::string key_text(const Value& key) {
    // Integers matter for response codes: YAML reads an unquoted 200 as a number, and it must be
    // treated like "200". Keys of other kinds give the empty text and so sort first.
    const Value& k = look(key);
    if (k.is<std::string>()) return k.as<std::string>();
    if (k.is<std::uint64_t>()) return std::to_string(k.as<std::uint64_t>());
    if (k.is<std::int64_t>()) return std::to_string(k.as<std::int64_t>());
    return {};
}

// Entries of a mapping sorted by key text, byte order, stable.
std::vector<std::pair<std::string, const std::pair<Value, Value>*>> sorted_entries(const ValueMap& m) {
    // The pointers refer to entries of the mapping passed in, which must outlive the result. Each
    // entry also carries its original key, so callers can tell the text "200" from the number 200,
    // which the sort text alone cannot show.
    std::vector<std::pair<std::string, const std::pair<Value, Value>*>> out;
    out.reserve(m.size());
    for (const auto& entry : m) out.emplace_back(key_text(entry.first), &entry);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// A parameter example as text: texts unchanged, numbers as the YAML writer prints them,
// booleans "true"/"false", anything else empty.
std::string parameter_text(const Value& v) {
    if (v.is<std::string>()) return v.as<std::string>();
    if (v.is<bool>()) return v.as<bool>() ? "true" : "false";
    if (v.is<std::uint64_t>()) return std::to_string(v.as<std::uint64_t>());
    if (v.is<std::int64_t>()) return std::to_string(v.as<std::int64_t>());
    if (v.is<double>()) {
        const double d = v.as<double>();
        if (std::isnan(d)) return ".nan";
        if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
        return base::shortest_float(d);
    }
    return {};
}

// "/pets/{ petId }" to "/pets/{{petId}}"; an unclosed "{" leaves the rest as it is.
std::string path_placeholders(std::string_view path) {
    std::string out;
    // Each placeholder adds two characters when there are no spaces to trim, so the spare eight
    // cover four of them without growing the buffer.
    out.reserve(path.size() + 8);
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t open = path.find('{', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = path.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(path.substr(i, open - i));
        out.append("{{");
        out.append(base::trim_unicode_space(path.substr(open + 1, close - open - 1)));
        out.append("}}");
        i = close + 1;
    }
    // Takes what follows the last placeholder, or the whole path when there was none.
    out.append(path.substr(i));
    return out;
}

// The base address ends up without a slash because paths are appended to it directly: "/v1/"
// becomes "/v1", and "/v1" with "/pets" gives a single slash between them. A text of slashes alone
// becomes empty.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Holds the state of one import. The document is kept by reference, and run must set the base
// address before the first call of operation, which prefixes it to each URL.
class OpenApiImport {
public:
    explicit OpenApiImport(const Value& doc) : doc_(doc) {}

    // An empty title is returned as it is; the default applies only when there is no text title.
    std::string name() {
        if (const Value* info = get(doc_, "info")) {
            if (const Value* title = get(*info, "title"); title != nullptr && openapi_text_of(*title) != nullptr) {
                return *openapi_text_of(*title);
            }
        }
        return "openapi-import";
    }

    bool has_paths() {
        const Value* paths = get(doc_, "paths");
        return paths != nullptr && mapping_of(*paths) != nullptr;
    }

    // With a sink, each request goes to it as it is made and the collection keeps none.
    base::Result<ImportedCollection> run(const ImportedRequestSink* sink = nullptr) {
        ImportedCollection out;
        out.name = name();
        if (const Value* info = get(doc_, "info")) {
            if (const Value* description = get(*info, "description");
                description != nullptr && openapi_text_of(*description) != nullptr) {
                out.notes = *openapi_text_of(*description);
            }
        }
        // Has to come before the loop below, since operation reads this field.
        base_ = base_address();
        const Value* paths = get(doc_, "paths");
        const ValueMap* path_map = paths == nullptr ? nullptr : mapping_of(*paths);
        if (path_map == nullptr) {
            // A document that only describes webhooks (callbacks the API makes, not requests one
            // sends to it) has nothing to import; it gives an empty collection that says why.
            const Value* webhooks = get(doc_, "webhooks");
            // The exception holds only when "paths" is absent. A "paths" that is present but no
            // mapping is an error even beside webhooks, while an empty mapping is accepted and
            // gives no requests.
            if (paths == nullptr && webhooks != nullptr && mapping_of(*webhooks) != nullptr) {
                append_note_line(out.notes, "The document describes only webhooks, which are requests the API sends; there are no paths to import.");
                return out;
            }
            return base::fail(base::app_error_new("import_error", "no paths in OpenAPI document"));
        }
        // Sorting makes the result independent of the order in the document. This also fixes the
        // order in which request file names are claimed, so the same operations get the same names
        // after a reshuffle.
        const auto path_entries = sorted_entries(*path_map);
        // The requests are counted first: a request is copied, not moved, when the list grows.
        std::size_t count = 0;
        // Applies the same tests as the loop below; change one and the other has to follow, or the
        // reserved size no longer fits.
        for (const auto& [path_key, entry] : path_entries) {
            const ValueMap* item = openapi_text_of(entry->first) == nullptr ? nullptr : mapping_of(entry->second);
            if (item == nullptr) continue;
            for (const auto& [method_key, op] : *item) {
                const std::string* method = openapi_text_of(method_key);
                if (method != nullptr && model::parse_method(*method)) ++count;
            }
        }
        if (sink == nullptr) out.requests.reserve(count);
        for (const auto& [path_key, entry] : path_entries) {
            if (openapi_text_of(entry->first) == nullptr) continue;
            const ValueMap* item = mapping_of(entry->second);
            if (item == nullptr) continue;
            for (const auto& [method_key, op] : sorted_entries(*item)) {
                // The sort text of a number looks like a text key, so the original key is checked
                // as well.
                if (openapi_text_of(op->first) == nullptr) continue;
                const std::optional<model::Method> method = model::parse_method(method_key);
                // Skips the other keys of a path item, such as the "parameters" list, which
                // operation reads on its own.
                if (!method) continue;
                if (sink == nullptr) {
                    out.requests.push_back(operation(entry->second, path_key, method_key, *method, op->second));
                } else if (auto handed = (*sink)(operation(entry->second, path_key, method_key, *method, op->second));
                           !handed) {
                    // The first error from the sink ends the run. Requests handed over before it
                    // are not taken back here, so undoing them is up to the caller.
                    return base::fail(std::move(handed.error()));
                }
            }
        }
        return out;
    }

private:
    const Value& doc_;
    Lookup lookup_;
    std::string base_;
    // Passed to unique_request_path for each operation, so it has to live across the whole run for
    // names to be kept apart.
    UsedPaths used_;

    const Value* get(const Value& v, std::string_view key) { return lookup_.get(v, key); }

    // The mere presence of a "swagger" key selects the older layout with schemes, host and
    // basePath; otherwise the first entry of "servers" counts. Without a usable host or server the
    // placeholder "{{baseUrl}}" takes its place, so the URLs can be completed later.
    std::string base_address() {
        if (get(doc_, "swagger") != nullptr) {
            std::string scheme = "https";
            if (const Value* schemes = get(doc_, "schemes")) {
                const ValueList* list = sequence_of(*schemes);
                if (list != nullptr && !list->empty() && openapi_text_of(list->front()) != nullptr) scheme = *openapi_text_of(list->front());
            }
            std::string base_path;
            if (const Value* bp = get(doc_, "basePath"); bp != nullptr && openapi_text_of(*bp) != nullptr) base_path = *openapi_text_of(*bp);
            // With basePath "/v1/" and no host the result is "{{baseUrl}}/v1".
            base_path = strip_trailing_slashes(std::move(base_path));
            if (const Value* host = get(doc_, "host"); host != nullptr && openapi_text_of(*host) != nullptr) {
                return scheme + "://" + *openapi_text_of(*host) + base_path;
            }
            return "{{baseUrl}}" + base_path;
        }
        if (const Value* servers = get(doc_, "servers")) {
            const ValueList* list = sequence_of(*servers);
            if (list != nullptr && !list->empty()) {
                if (const Value* url = get(list->front(), "url"); url != nullptr && openapi_text_of(*url) != nullptr) {
                    // Variables are filled in before the tests below, because a default may supply
                    // the scheme that decides which branch applies.
                    std::string u = server_url(list->front(), *openapi_text_of(*url));
                    // A protocol-relative server ("//api.example.com") is reached over HTTPS.
                    if (u.starts_with("//")) u.insert(0, "https:");
                    if (u.starts_with("http://") || u.starts_with("https://")) return strip_trailing_slashes(std::move(u));
                    // A scheme left as a variable ("{scheme}://host", no default) keeps the
                    // server absolute, with the variable as a placeholder to fill in.
                    if (const std::size_t sep = u.find("://");
                        sep != std::string::npos && sep > 0 && u.find('/') == sep + 1 &&
                        u.find('{') < sep) {
                        return strip_trailing_slashes(path_placeholders(u.substr(0, sep)) + u.substr(sep));
                    }
                    // What is left is treated as relative to an unknown host: "/v1/" gives
                    // "{{baseUrl}}/v1", and "/" alone gives "{{baseUrl}}" with no slash after it.
                    std::size_t start = 0;
                    while (start < u.size() && u[start] == '/') ++start;
                    std::string rest = strip_trailing_slashes(u.substr(start));
                    return rest.empty() ? std::string("{{baseUrl}}") : "{{baseUrl}}/" + rest;
                }
            }
        }
        return "{{baseUrl}}";
    }

    // The server's URL with every "{name}" whose variable declares a text `default` replaced by
    // that default. An undeclared variable, or one without a text default, stays as written.
    // Substitution stops once the URL has grown by 64 KiB, so that many uses of a long default
    // cannot make it grow without bound.
    std::string server_url(const Value& server, const std::string& url) {
        const Value* variables = get(server, "variables");
        if (variables == nullptr || mapping_of(*variables) == nullptr) return url;
        constexpr std::size_t growth_limit = 64 * 1024;
        std::string out;
        out.reserve(url.size());
        std::size_t i = 0;
        while (i < url.size()) {
            // The scan moves over the original URL and not over the output, so braces inside an
            // inserted default are not expanded in turn.
            const std::size_t open = url.find('{', i);
            if (open == std::string::npos) break;
            const std::size_t close = url.find('}', open + 1);
            if (close == std::string::npos) break;
            out.append(url, i, open - i);
            const std::string name = url.substr(open + 1, close - open - 1);
            const Value* variable = get(*variables, name);
            const Value* fallback = variable == nullptr ? nullptr : get(*variable, "default");
            const std::string* text = fallback == nullptr ? nullptr : openapi_text_of(*fallback);
            // Counts the text built so far, the default and everything after the closing brace.
            // For a URL of 40 characters the sum may reach 65,576. A default that does not fit
            // leaves its variable as written, which keeps the length, and a shorter one later can
            // still go in.
            if (text != nullptr && out.size() + text->size() + (url.size() - close - 1) <= url.size() + growth_limit) {
                out.append(*text);
            } else {
                out.append(url, open, close - open + 1);
            }
            i = close + 1;
        }
        out.append(url, i);
        return out;
    }

    // The media-type rule: the "application/json" entry of `content`, else its first entry; then
    // its example, the value of its first example, or an example built from its schema.
    std::optional<Value> media_example(const Value& object) {
        // Serves request bodies and responses alike, as both keep their media types under
        // "content". Empty means that nothing usable was found, which lets the caller keep or try
        // another source.
        const Value* content = get(object, "content");
        const ValueMap* media = content == nullptr ? nullptr : mapping_of(*content);
        if (media == nullptr || media->empty()) return std::nullopt;
        const Value* chosen = get(*content, "application/json");
        if (chosen == nullptr) chosen = &media->front().second;
        if (const Value* ex = get(*chosen, "example")) return *ex;
        if (const Value* examples = get(*chosen, "examples")) {
            const ValueMap* m = mapping_of(*examples);
            if (m != nullptr && !m->empty()) {
                // Only the first named example is tried; without a "value" the search goes on to
                // the schema.
                if (const Value* value = get(m->front().second, "value")) return *value;
            }
        }
        if (const Value* schema = get(*chosen, "schema")) return schema_example(*schema, doc_, lookup_);
        return std::nullopt;
    }

    // Called for the path item and then for the operation. Query and header values are assigned by
    // name, so the operation's parameter replaces one of the same name from the path item. A
    // parameter whose place is "path" adds nothing here, as it already stands in the URL as a
    // placeholder.
    void add_parameters(const Value* list_value, model::Request& request, std::optional<Value>& body) {
        if (list_value == nullptr) return;
        const ValueList* list = sequence_of(*list_value);
        if (list == nullptr) return;
        for (const Value& param : *list) {
            const Value* name_value = get(param, "name");
            if (name_value == nullptr || openapi_text_of(*name_value) == nullptr) continue;
            const std::string& name = *openapi_text_of(*name_value);
            std::string value;
            // The first of these keys that is present decides, even if its value has no text form
            // and gives an empty text.
            if (const Value* ex = get(param, "example")) value = parameter_text(*ex);
            else if (const Value* xex = get(param, "x-example")) value = parameter_text(*xex);
            else if (const Value* schema = get(param, "schema")) {
                if (const Value* sex = get(*schema, "example")) value = parameter_text(*sex);
            }
            const Value* in_value = get(param, "in");
            const std::string* in = in_value == nullptr ? nullptr : openapi_text_of(*in_value);
            if (in == nullptr) continue;
            if (*in == "query") {
                request.params.insert_or_assign(name, std::move(value));
            } else if (*in == "header") {
                request.headers.insert_or_assign(name, std::move(value));
            } else if (*in == "formData") {
                request.form_data.push_back(model::FormDataPart{name, std::move(value), model::FormDataKind::text, {}});
            } else if (*in == "body") {
                const Value* schema = get(param, "schema");
                // Overwrites what an earlier body parameter set; one without a schema clears it.
                body = schema == nullptr ? std::nullopt : schema_example(*schema, doc_, lookup_);
            }
        }
    }

    // Describes a single response: the first in byte order of its code that passes the tests, so
    // 200 is taken before 201.
    std::optional<model::Example> success_example(const Value& op) {
        const Value* responses = get(op, "responses");
        const ValueMap* map = responses == nullptr ? nullptr : mapping_of(*responses);
        if (map == nullptr) return std::nullopt;
        for (const auto& [key, entry] : sorted_entries(*map)) {
            if (!key.starts_with("2")) continue;
            std::uint32_t status = 0;
            const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), status);
            // The whole key must be a number, so a range such as "2XX" is skipped after its
            // leading 2. The upper bound keeps the narrowing to 16 bits below from changing the
            // value.
            if (ec != std::errc() || end != key.data() + key.size() || status > 65535) continue;
            model::Example example;
            example.name = "ok";
            example.status = static_cast<std::uint16_t>(status);
            const Value& response = entry->second;
            const Value* examples = get(response, "examples");
            const ValueMap* ex_map = examples == nullptr ? nullptr : mapping_of(*examples);
            // Here "examples" is a map from media type to body, as Swagger 2 responses have it.
            // The "content" form comes next and a schema directly on the response last. If none
            // gives a value, the example still records its name and status.
            if (ex_map != nullptr && !ex_map->empty()) {
                const Value* json = get(*examples, "application/json");
                example.body = json != nullptr ? *json : ex_map->front().second;
            } else if (std::optional<Value> media = media_example(response)) {
                example.body = std::move(media);
            } else if (const Value* schema = get(response, "schema")) {
                example.body = schema_example(*schema, doc_, lookup_);
            }
            return example;
        }
        return std::nullopt;
    }

    ImportedRequest operation(const Value& path_item, const std::string& path_key, const std::string& method_key,
                              model::Method method, const Value& op) {
        model::Request request;
        request.method = method;
        // The fallback name joins the method in capitals with the path as written: "get" and
        // "/pets/{id}" give "GET /pets/{id}".
        std::string default_name = method_key;
        for (char& c : default_name) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        default_name += ' ';
        default_name += path_key;
        // An operationId that is present but no text leads straight to the fallback name; the
        // summary is not tried then.
        if (const Value* id = get(op, "operationId")) {
            request.name = openapi_text_of(*id) != nullptr ? *openapi_text_of(*id) : default_name;
        } else if (const Value* summary = get(op, "summary")) {
            request.name = openapi_text_of(*summary) != nullptr ? *openapi_text_of(*summary) : default_name;
        } else {
            request.name = std::move(default_name);
        }
        request.url = base_ + path_placeholders(path_key);
        std::optional<Value> body;
        // The path item has to come first, since later assignments win and the operation's own
        // parameters are the more specific ones.
        add_parameters(get(path_item, "parameters"), request, body);
        add_parameters(get(op, "parameters"), request, body);
        if (const Value* request_body = get(op, "requestBody")) {
            // Replaces a body taken from the parameters only when an example was found, so a
            // request body without one does not erase it.
            if (std::optional<Value> media = media_example(*request_body)) body = std::move(media);
        }
        request.body = std::move(body);
        // A single form part is enough to switch the mode, whatever the body holds.
        request.body_mode = request.form_data.empty() ? model::BodyMode::auto_ : model::BodyMode::formdata;
        if (std::optional<model::Example> example = success_example(op)) request.examples.push_back(std::move(*example));
        // The first tag alone decides the folder; without a text tag it stays empty.
        std::string folder;
        if (const Value* tags = get(op, "tags")) {
            const ValueList* list = sequence_of(*tags);
            if (list != nullptr && !list->empty() && openapi_text_of(list->front()) != nullptr) {
                folder = model::import_file_stem(*openapi_text_of(list->front()));
            }
        }
        if (const Value* description = get(op, "description"); description != nullptr && openapi_text_of(*description) != nullptr) {
            request.notes = *openapi_text_of(*description);
        }
        // Needs the final name, and has to run before the request is moved into the result below.
        std::filesystem::path path = unique_request_path(used_, folder, request.name);
        return ImportedRequest{std::move(path), std::move(request)};
    }
};

}  // namespace

// The parsed document lives only inside this call, which is enough because the collection receives
// copies of its values. A parse failure carries the reader's message as the detail.
base::Result<ImportedCollection> import_openapi(std::string_view text) {
    text = without_byte_order_mark(text);
    auto doc = read_import_document(text);
    if (!doc) return base::fail(base::app_error_with_detail("import_error", "invalid OpenAPI document", std::move(doc.error())));
    return OpenApiImport(*doc).run();
}

base::Result<ImportedCollection> import_openapi_document(const base::Value& document) {
    return OpenApiImport(document).run();
}

// Reads the name without building any request. A document with webhooks alone gives no name here,
// although importing it succeeds with an empty collection.
std::optional<std::string> openapi_collection_name(const base::Value& document) {
    OpenApiImport import(document);
    if (!import.has_paths()) return std::nullopt;
    return import.name();
}

// The returned collection carries the name and notes but no requests, as these have gone to the
// sink. The sink is used during this call only.
base::Result<ImportedCollection> import_openapi_document_into(const base::Value& document, const ImportedRequestSink& sink) {
    return OpenApiImport(document).run(&sink);
}

}  // namespace kv::import
