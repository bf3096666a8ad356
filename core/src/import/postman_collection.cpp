/*
 * Turns a parsed Postman document into an ImportedCollection by reading its info, variables and
 * auth, then walking the item tree and finally taking the collection's scripts. The walk is
 * recursive and passes one Walk through every level, which gathers the requests, records the paths
 * in use and refers to the collection's variables. Parts that are absent or of an unexpected type
 * are mostly skipped or given a default, while a request that fails to convert ends the whole
 * import with its error. The variables are filled before the walk because request conversion
 * receives them.
 */
#include "import/postman_collection.hpp"

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "import/json_value_text.hpp"
#include "import/postman_request.hpp"
#include "import/yaml_json.hpp"
#include "model/naming.hpp"

namespace kv::import {

using nlohmann::ordered_json;

namespace {

// Only a boolean true disables an entry; a missing key or the text "true" leaves it enabled.
bool is_disabled(const ordered_json& entry) {
    const ordered_json* disabled = member(&entry, "disabled");
    return disabled != nullptr && disabled->is_boolean() && disabled->get<bool>();
}

// Keeps leading space, so the first line of a script holds its indentation. The trimmed view lies
// inside `text`, so the pointer difference is the length of the leading space: for two spaces, "a"
// and a newline, 2 + 1 keeps the first three characters.
std::string right_trimmed(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_space(text);
    if (trimmed.empty()) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// State shared by all levels of the recursion. `variables` refers to the map of the collection
// being built, which must outlive the walk.
struct Walk {
    UsedPaths used;
    std::vector<ImportedRequest> requests;
    model::VariableMap& variables;
};

// The JSON reader refuses documents nested deeper than json_max_depth, and every folder level
// takes two of them (the item object and its list), so this bound is never reached by a document
// that was read; it keeps the recursion bounded whatever the value.
constexpr int max_item_levels = base::json_max_depth;

// Goes depth first, so requests come out in document order. An item with an `item` list is a
// folder even if it also has a request, and an item with neither is passed over.
base::Status import_items(const ordered_json& items, const std::string& folder, Walk& walk, int level) {
    if (level > max_item_levels) return {};
    for (const ordered_json& item : items) {
        const std::string* name_text = text_of(member(&item, "name"));
        const std::string name = name_text != nullptr ? *name_text : "unnamed";
        if (const ordered_json* children = member(&item, "item"); children != nullptr && children->is_array()) {
            const std::string segment = model::import_file_stem(name);
            // Each level adds one segment, so a folder with segment "b" inside "a" gives "a/b";
            // the top level has no leading slash.
            const std::string sub = folder.empty() ? segment : folder + "/" + segment;
            if (auto ok = import_items(*children, sub, walk, level + 1); !ok) return ok;
            continue;
        }
        const ordered_json* request_value = member(&item, "request");
        if (request_value == nullptr) continue;
        auto request = postman_request_from_item(*request_value, name, member(&item, "description"), walk.variables);
        if (!request) return base::fail(std::move(request.error()));
        if (const ordered_json* responses = member(&item, "response"); responses != nullptr && responses->is_array()) {
            request->examples = postman_examples_from_responses(*responses);
        }
        request->script = postman_scripts_from_events(member(&item, "event"));
        std::filesystem::path path = unique_request_path(walk.used, folder, name);
        walk.requests.push_back(ImportedRequest{std::move(path), std::move(*request)});
    }
    return {};
}

}  // namespace

// A null or non-list argument gives an empty script, so callers can pass a lookup result
// unchecked.
model::Script postman_scripts_from_events(const ordered_json* events) {
    model::Script script;
    if (events == nullptr || !events->is_array()) return script;
    for (const ordered_json& event : *events) {
        std::string code;
        const ordered_json* exec = member(member(&event, "script"), "exec");
        // `exec` may be a list of lines or one text: the list "a", "b" becomes two lines with no
        // newline after the last.
        if (exec != nullptr && exec->is_array()) {
            const auto lines = array_text_elements(*exec);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i > 0) code += '\n';
                code += lines[i];
            }
        } else if (const std::string* text = text_of(exec)) {
            code = *text;
        }
        // Skipped before the separator is added, so blank code leaves no stray empty lines between
        // scripts.
        if (base::is_blank(code)) continue;
        const std::string* listen = text_of(member(&event, "listen"));
        std::string& target = listen != nullptr && *listen == "test" ? script.post_response : script.pre_request;
        if (!target.empty()) target += "\n\n";
        target += right_trimmed(code);
    }
    return script;
}

base::Result<ImportedCollection> import_postman_collection(std::string_view text) {
    text = without_byte_order_mark(text);
    auto parsed = ordered_json_from_text(text);
    if (!parsed) {
        return base::fail(base::app_error_with_detail("import_error", "invalid Postman collection JSON", std::move(parsed.error())));
    }
    return import_postman_collection_json(*parsed);
}

base::Result<ImportedCollection> import_postman_collection_json(const ordered_json& doc) {
    ImportedCollection out;
    const ordered_json* info = member(&doc, "info");
    const std::string* name = text_of(member(info, "name"));
    out.name = name != nullptr ? *name : "postman-import";
    out.notes = postman_description_text(member(info, "description"));

    if (const ordered_json* variables = member(&doc, "variable"); variables != nullptr && variables->is_array()) {
        for (const ordered_json& entry : *variables) {
            if (is_disabled(entry)) continue;
            const std::string* key = text_of(member(&entry, "key"));
            const ordered_json* value = member(&entry, "value");
            if (key == nullptr || value == nullptr) continue;
            // When a key is repeated, the last enabled entry wins.
            out.variables.insert_or_assign(*key, model::VariableValue(json_value_text(*value)));
        }
    }
    if (const ordered_json* auth = member(&doc, "auth")) out.auth = postman_auth(*auth);

    if (const ordered_json* items = member(&doc, "item"); items != nullptr && items->is_array()) {
        Walk walk{{}, {}, out.variables};
        if (auto ok = import_items(*items, std::string(), walk, 1); !ok) return base::fail(std::move(ok.error()));
        out.requests = std::move(walk.requests);
        // Needs the complete set of used paths, so it follows the walk, and it may extend the
        // notes already set from the description.
        note_flattened_folders(walk.used, out.notes);
    }
    out.script = postman_scripts_from_events(member(&doc, "event"));
    return out;
}

}  // namespace kv::import
