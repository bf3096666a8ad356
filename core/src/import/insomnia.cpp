/*
 * Turns an Insomnia export, JSON or YAML, into an ImportedCollection. import_insomnia parses the
 * text and import_insomnia_json picks the reader by the members it finds: import_v4 for a flat
 * list of resources linked by ids, import_v5 for a nested tree. Both convert each request with
 * insomnia_request and draw its path from one UsedPaths per import, then add the notes on
 * flattened folders. The first request that cannot be converted ends the import with its error.
 */
#include "import/insomnia.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "import/json_value_text.hpp"
#include "import/yaml_json.hpp"
#include "model/naming.hpp"

namespace kv::import {

using nlohmann::ordered_json;

namespace {

std::string text_or(const ordered_json* value, std::string_view fallback) {
    const std::string* text = text_of(value);
    return text != nullptr ? *text : std::string(fallback);
}

// Only a boolean true switches an entry off; a missing `disabled`, or one that is a text or a
// number, leaves it on.
bool switched_off(const ordered_json& entry) {
    const ordered_json* disabled = member(&entry, "disabled");
    return disabled != nullptr && disabled->is_boolean() && disabled->get<bool>();
}

// name -> insomnia_text(value) of the entries of a list that are on and have a text name.
void read_pairs(const ordered_json* list, model::StringMap& out) {
    if (list == nullptr || !list->is_array()) return;
    for (const ordered_json& entry : *list) {
        if (switched_off(entry)) continue;
        const std::string* name = text_of(member(&entry, "name"));
        if (name == nullptr) continue;
        // A repeated name keeps its last value: two entries "tag" with "a" and "b" leave "tag" =
        // "b".
        out.insert_or_assign(*name, insomnia_text(member(&entry, "value")));
    }
}

base::AppError no_resources() { return base::app_error_new("import_error", "no resources in Insomnia export"); }

// Both document readers stop at 128 nested levels; these bounds keep the recursions bounded on
// their own terms.
constexpr int max_walk_levels = base::json_max_depth;

void flatten_at(const std::optional<std::string>& prefix, const ordered_json* value, model::VariableMap& variables, int level) {
    if (value == nullptr || !value->is_object() || level > max_walk_levels) return;
    // In byte order of the keys, so that of two members that flatten to one name the same one wins
    // whatever order the document gives them.
    std::vector<std::pair<std::string_view, const ordered_json*>> members;
    members.reserve(value->size());
    for (const auto& [key, item] : value->items()) members.emplace_back(key, &item);
    // {"a.b": 1, "a": {"b": 2}} names a.b twice. "a" sorts before "a.b", so the nested 2 goes in
    // first and the 1 then replaces it.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, entry] : members) {
        const ordered_json& item = *entry;
        std::string full = prefix ? fmt::format("{}.{}", *prefix, key) : std::string(key);
        // Only objects are opened up. An array becomes one variable holding its text, and an empty
        // object leaves none.
        if (item.is_object()) {
            flatten_at(full, &item, variables, level + 1);
        } else {
            variables.insert_or_assign(std::move(full), model::VariableValue(insomnia_text(&item)));
        }
    }
}

base::Status walk_at(const ordered_json& items, const std::string& folder, UsedPaths& used,
                     std::vector<ImportedRequest>& requests, int level) {
    if (!items.is_array() || level > max_walk_levels) return {};
    for (const ordered_json& item : items) {
        const std::string name = text_or(member(&item, "name"), "unnamed");
        // An array of children makes the item a folder even if it also has a url. An item with
        // neither children nor url nor method is passed over.
        if (const ordered_json* children = member(&item, "children"); children != nullptr && children->is_array()) {
            const std::string segment = model::import_file_stem(name);
            const std::string sub = folder.empty() ? segment : fmt::format("{}/{}", folder, segment);
            if (auto ok = walk_at(*children, sub, used, requests, level + 1); !ok) return ok;
        } else if (member(&item, "url") != nullptr || member(&item, "method") != nullptr) {
            auto request = insomnia_request(item, name);
            if (!request) return base::fail(std::move(request.error()));
            auto path = unique_request_path(used, folder, name);
            requests.push_back(ImportedRequest{std::move(path), std::move(*request)});
        }
    }
    return {};
}

std::vector<model::Environment> sub_environments(const ordered_json* list) {
    std::vector<model::Environment> out;
    if (list == nullptr || !list->is_array()) return out;
    for (const ordered_json& element : *list) {
        model::Environment environment;
        environment.name = text_or(member(&element, "name"), "environment");
        // An environment holds only its own data, nothing from the base one; without data it is
        // still listed, with no variables.
        flatten_insomnia_data(std::nullopt, member(&element, "data"), environment.variables);
        out.push_back(std::move(environment));
    }
    return out;
}

// The folders of a v4 export's request groups, each group linked to its parent by id. A group's
// folder is the names of the groups above it and its own, outermost first; a chain of parents
// that comes back to a group on it (a cycle of ids) ends at the group whose parent closes the
// cycle. Each group's depth and its ancestor max_import_folder_depth + 1 levels down are worked
// out once, so that a request's folder takes at most that many steps however deep its group lies:
// enough for unique_request_path to keep the levels a collection holds and name the first one it
// flattens.
class GroupFolders {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    // A group of `id`; a later group of the same id takes its place.
    void add(const std::string& id, std::string name, std::string parent_id) {
        // The index given to a new id is the slot appended on the next line. A repeated id keeps
        // its slot and gets a fresh, unresolved Group. All groups must be added before the first
        // call of folder, since depth and kept are worked out once and a parent added later would
        // not move the groups already resolved.
        auto [it, added] = index_.try_emplace(id, groups_.size());
        if (added) groups_.emplace_back();
        groups_[it->second] = Group{model::import_file_stem(name), std::move(parent_id)};
    }

    // The group of `id`, or none.
    std::size_t find(std::string_view id) const {
        auto it = index_.find(id);
        return it == index_.end() ? none : it->second;
    }

    // The "/"-separated folder of group `g` (none: the top of the collection), at most
    // max_import_folder_depth + 1 levels of it.
    std::string folder(std::size_t g) {
        if (g == none) return {};
        resolve(g);
        std::vector<std::string_view> names;
        // Starts at `kept` and not at `g`. For a group at depth 40 that is its ancestor at depth
        // 33, so 33 names are gathered and the 7 below are left out. Each parent is one level
        // nearer the top, so the loop reaches depth 1.
        for (std::size_t at = groups_[g].kept;; at = groups_[at].parent) {
            names.push_back(groups_[at].segment);
            if (groups_[at].depth == 1) break;
        }
        std::string out;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!out.empty()) out += '/';
            out.append(*it);
        }
        return out;
    }

private:
    struct Group {
        std::string segment;
        // Kept as an id because a group may be listed before its parent; resolve looks it up.
        std::string parent_id;
        std::size_t parent = none;  // resolved with the depth
        std::size_t depth = 0;      // 0 until resolved; 1 for a group at the top
        std::size_t kept = none;    // itself, or its ancestor at depth max_import_folder_depth + 1
        bool on_chain = false;
    };

    static constexpr std::size_t kept_levels = max_import_folder_depth + 1;

    // Resolves `g` and the unresolved groups above it, nearest to the top first.
    void resolve(std::size_t g) {
        // Works with a list and not by recursion, so a long chain of groups takes no call stack.
        // The climb stops at the top, at a group resolved earlier or at one already on this chain;
        // going back through the list then meets each parent before its child.
        std::vector<std::size_t> chain;
        for (std::size_t at = g; at != none && groups_[at].depth == 0 && !groups_[at].on_chain;) {
            groups_[at].on_chain = true;
            chain.push_back(at);
            at = find(groups_[at].parent_id);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Group& group = groups_[*it];
            group.on_chain = false;
            const std::size_t parent = find(group.parent_id);
            // A parent on the chain not yet resolved closes a cycle: the group is taken as a top one.
            if (parent == none || groups_[parent].depth == 0) {
                // If A names B as parent and B names A, resolving A first gives the chain A, B. B
                // is handled first, finds A still at depth 0 and becomes a top group; A then lies
                // under it at depth 2, as "B/A". A group that names itself ends up here too.
                group.depth = 1;
                group.kept = *it;
                continue;
            }
            group.parent = parent;
            group.depth = groups_[parent].depth + 1;
            // Depth 33 is the last at which a group keeps itself; one at 34 or deeper takes over
            // its parent's `kept`, which is the ancestor at 33.
            group.kept = group.depth <= kept_levels ? *it : groups_[parent].kept;
        }
    }

    std::vector<Group> groups_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

base::Result<ImportedCollection> import_v4(const ordered_json& resources) {
    GroupFolders groups;
    std::vector<const ordered_json*> environments;
    ImportedCollection out;
    bool named = false;
    // Two passes: a request may be listed before its group, so folders can be asked for only when
    // every group is in `groups`.
    for (const ordered_json& resource : resources) {
        const std::string* type = text_of(member(&resource, "_type"));
        if (type == nullptr) continue;
        if (*type == "request_group") {
            groups.add(text_or(member(&resource, "_id"), ""), text_or(member(&resource, "name"), "group"),
                       text_or(member(&resource, "parentId"), ""));
        } else if (*type == "environment") {
            environments.push_back(&resource);
        } else if (*type == "workspace" && !named) {
            // The first workspace with a text name settles name and notes. One without it sets the
            // notes alone, and the next workspace replaces them.
            out.notes = insomnia_text(member(&resource, "description"));
            if (const std::string* name = text_of(member(&resource, "name"))) {
                out.name = *name;
                named = true;
            }
        }
    }
    // All ids are gathered first, since a sub-environment may be listed before its parent.
    std::set<std::string, std::less<>> environment_ids;
    for (const ordered_json* environment : environments) environment_ids.insert(text_or(member(environment, "_id"), ""));
    for (const ordered_json* environment : environments) {
        model::VariableMap variables;
        flatten_insomnia_data(std::nullopt, member(environment, "data"), variables);
        // An environment whose parent is another environment becomes one of its own; the others,
        // whose parent is something else such as the workspace, go into the collection's
        // variables, where a later one replaces equal names.
        if (environment_ids.contains(text_or(member(environment, "parentId"), ""))) {
            out.environments.push_back(model::Environment{text_or(member(environment, "name"), "environment"),
                                                          std::move(variables)});
        } else {
            for (auto& [key, value] : variables) out.variables.insert_or_assign(key, std::move(value));
        }
    }
    UsedPaths used;
    for (const ordered_json& resource : resources) {
        const std::string* type = text_of(member(&resource, "_type"));
        if (type == nullptr || *type != "request") continue;
        const std::string name = text_or(member(&resource, "name"), "unnamed");
        // A parent that is no known group, such as the workspace, gives `none` and so the top of
        // the collection.
        const std::string folder = groups.folder(groups.find(text_or(member(&resource, "parentId"), "")));
        auto request = insomnia_request(resource, name);
        if (!request) return base::fail(std::move(request.error()));
        auto path = unique_request_path(used, folder, name);
        out.requests.push_back(ImportedRequest{std::move(path), std::move(*request)});
    }
    if (!named) out.name = "insomnia-import";
    // After the loop, when `used` knows every flattened folder and the workspace's description is
    // already in the notes to append to.
    note_flattened_folders(used, out.notes);
    return out;
}

base::Result<ImportedCollection> import_v5(const ordered_json& doc) {
    ImportedCollection out;
    out.name = text_or(member(&doc, "name"), "insomnia-import");
    out.notes = insomnia_text(member(member(&doc, "meta"), "description"));
    if (const ordered_json* items = member(&doc, "collection"); items != nullptr && items->is_array()) {
        UsedPaths used;
        if (auto ok = walk_insomnia_items(*items, std::string(), used, out.requests); !ok) {
            return base::fail(std::move(ok.error()));
        }
        note_flattened_folders(used, out.notes);
    }
    // One object, not a list: its own data gives the collection's variables, and its
    // subEnvironments become the environments.
    if (const ordered_json* environments = member(&doc, "environments")) {
        flatten_insomnia_data(std::nullopt, member(environments, "data"), out.variables);
        out.environments = sub_environments(member(environments, "subEnvironments"));
    }
    return out;
}

}  // namespace

// "{{ _.base_url }}/users" becomes "{{base_url}}/users". What lies outside the braces is copied
// unchanged, and from an unclosed "{{" on the rest is copied as it is.
std::string convert_insomnia_template(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find("{{", pos);
        const std::size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        std::string_view inner = base::trim_unicode_space(text.substr(open + 2, close - open - 2));
        if (inner.starts_with("_.")) inner.remove_prefix(2);
        out += "{{";
        out.append(inner);
        out += "}}";
        pos = close + 2;
    }
}

// Null and missing both give an empty text, so callers pass on what member returns without a
// check. Only a text is searched for templates.
std::string insomnia_text(const ordered_json* value) {
    if (value == nullptr || value->is_null()) return {};
    if (const std::string* text = text_of(value)) return convert_insomnia_template(*text);
    return json_value_text(*value);
}

void flatten_insomnia_data(const std::optional<std::string>& prefix, const ordered_json* value, model::VariableMap& variables) {
    flatten_at(prefix, value, variables, 0);
}

std::optional<model::FormDataPart> insomnia_form_part(const ordered_json& param) {
    const std::string* name = text_of(member(&param, "name"));
    if (name == nullptr) return std::nullopt;
    const std::string* type = text_of(member(&param, "type"));
    // A file part has its path in fileName, not in value, and that is what note_file_parts_outside
    // later examines.
    if (type != nullptr && *type == "file") {
        return model::FormDataPart{*name, insomnia_text(member(&param, "fileName")), model::FormDataKind::file, std::nullopt};
    }
    return model::FormDataPart{*name, insomnia_text(member(&param, "value")), model::FormDataKind::text, std::nullopt};
}

std::optional<std::string> insomnia_urlencoded_pair(const ordered_json& param) {
    const std::string* name = text_of(member(&param, "name"));
    if (name == nullptr) return std::nullopt;
    return fmt::format("{}={}", *name, insomnia_text(member(&param, "value")));
}

base::Result<model::Request> insomnia_request(const ordered_json& request, std::string_view name) {
    model::Request out;
    out.name = std::string(name);
    const std::string* method_text = text_of(member(&request, "method"));
    // A missing method counts as GET. An unsupported one is the only thing that makes this
    // function fail; a missing url just gives an empty one.
    auto method = parse_import_method(method_text != nullptr ? std::string_view(*method_text) : "GET");
    if (!method) return base::fail(std::move(method.error()));
    out.method = *method;
    out.url = insomnia_text(member(&request, "url"));
    read_pairs(member(&request, "headers"), out.headers);
    read_pairs(member(&request, "parameters"), out.params);

    if (const ordered_json* body = member(&request, "body")) {
        const std::string* mime = text_of(member(body, "mimeType"));
        const std::string_view mime_type = mime != nullptr ? std::string_view(*mime) : std::string_view();
        const ordered_json* params = member(body, "params");
        const std::string* text = text_of(member(body, "text"));
        if (mime != nullptr && mime_type == "multipart/form-data") {
            out.body_mode = model::BodyMode::formdata;
            if (params != nullptr && params->is_array()) {
                for (const ordered_json& param : *params) {
                    if (switched_off(param)) continue;
                    if (auto part = insomnia_form_part(param)) out.form_data.push_back(std::move(*part));
                }
            }
        } else if (mime != nullptr && mime_type == "application/graphql") {
            // Converted as a whole before parsing, since graphql_body_from_parts does not touch
            // templates. Text that is not JSON becomes a null document, and the body is then an
            // empty query without variables.
            const std::string converted = convert_insomnia_template(text != nullptr ? std::string_view(*text) : "");
            auto parsed = ordered_json_from_text(converted);
            const ordered_json document = parsed ? std::move(*parsed) : ordered_json(nullptr);
            out.body = graphql_body_from_parts(text_or(member(&document, "query"), ""), member(&document, "variables"));
            out.body_mode = model::BodyMode::graphql;
        } else if (mime != nullptr && mime_type == "application/x-www-form-urlencoded") {
            std::string joined;
            if (params != nullptr && params->is_array()) {
                for (const ordered_json& param : *params) {
                    if (switched_off(param)) continue;
                    auto pair = insomnia_urlencoded_pair(param);
                    if (!pair) continue;
                    if (!joined.empty()) joined += '&';
                    joined += *pair;
                }
            }
            out.body = base::Value(std::move(joined));
            out.body_mode = model::BodyMode::urlencoded;
        } else if (text != nullptr) {
            // Any other type with a text, or a text with no type at all, ends up raw. Without a
            // text, body and mode keep their defaults.
            out.body = base::Value(convert_insomnia_template(*text));
            out.body_mode = model::BodyMode::raw;
        }
    }

    const ordered_json* auth = member(&request, "authentication");
    // A switched off authentication, or one of a type not handled below, leaves out.auth at its
    // default.
    if (auth != nullptr && !switched_off(*auth)) {
        const std::string* type = text_of(member(auth, "type"));
        if (type != nullptr && *type == "basic") {
            out.auth = model::BasicAuth{insomnia_text(member(auth, "username")), insomnia_text(member(auth, "password"))};
        } else if (type != nullptr && *type == "bearer") {
            out.auth = model::BearerAuth{insomnia_text(member(auth, "token"))};
        } else if (type != nullptr && *type == "apikey") {
            // Only "queryParams" puts the key into the query; any other value, or none, means the
            // header.
            const std::string* add_to = text_of(member(auth, "addTo"));
            out.auth = model::ApiKeyAuth{insomnia_text(member(auth, "key")), insomnia_text(member(auth, "value")),
                                         add_to != nullptr && *add_to == "queryParams" ? model::ApiKeyLocation::query
                                                                                       : model::ApiKeyLocation::header};
        }
    }
    out.notes = insomnia_text(member(&request, "description"));
    if (out.notes.empty()) out.notes = insomnia_text(member(member(&request, "meta"), "description"));
    // Must come last: it appends to the notes, which the lines above assign, and reads the
    // finished form_data.
    note_file_parts_outside(out);
    return out;
}

// Goes depth first in document order, so `requests` follows the export. On an error the requests
// already appended stay in it.
base::Status walk_insomnia_items(const ordered_json& items, const std::string& folder, UsedPaths& used,
                                 std::vector<ImportedRequest>& requests) {
    return walk_at(items, folder, used, requests, 0);
}

base::Result<ImportedCollection> import_insomnia(std::string_view text) {
    text = without_byte_order_mark(text);
    ordered_json doc;
    // JSON is tried first and YAML takes what it refuses, so for a damaged JSON export the detail
    // in the error comes from the YAML reader.
    if (auto parsed = ordered_json_from_text(text)) {
        doc = std::move(*parsed);
    } else {
        auto from_yaml = json_from_yaml(text);
        if (!from_yaml) {
            return base::fail(base::app_error_with_detail("import_error", "invalid Insomnia export", std::move(from_yaml.error())));
        }
        doc = std::move(*from_yaml);
    }
    return import_insomnia_json(doc);
}

base::Result<ImportedCollection> import_insomnia_json(const ordered_json& doc) {
    // `resources` decides first, even beside a `collection`; one that is no array is an error and
    // is not tried as the other form. An empty array gives an empty collection named
    // "insomnia-import".
    if (const ordered_json* resources = member(&doc, "resources")) {
        if (!resources->is_array()) return base::fail(no_resources());
        return import_v4(*resources);
    }
    if (member(&doc, "collection") != nullptr || member(&doc, "type") != nullptr) return import_v5(doc);
    return base::fail(no_resources());
}

}  // namespace kv::import
