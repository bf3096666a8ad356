#pragma once
// The Insomnia importer: the v4 export (a flat list of typed resources linked by parent ids) and
// the v5 collection (a tree of folders and requests with its environments beside it), each as
// JSON or YAML. Texts copied into requests, variables and notes have their placeholders rewritten
// into the "{{name}}" form; names are copied unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "import/imported_collection.hpp"

namespace kv::import {

base::Result<ImportedCollection> import_insomnia(std::string_view text);
// The same for a document already parsed (JSON, or YAML in the JSON value model).
base::Result<ImportedCollection> import_insomnia_json(const nlohmann::ordered_json& document);

// One request (a v4 resource or a v5 item) with the name given.
base::Result<model::Request> insomnia_request(const nlohmann::ordered_json& request, std::string_view name);

// Appends the requests of a v5 item list, depth first in list order; folders (items with a
// "children" list) add import_file_stem of their name to the folder.
base::Status walk_insomnia_items(const nlohmann::ordered_json& items, const std::string& folder, UsedPaths& used,
                                 std::vector<ImportedRequest>& requests);

// Adds the members of an object (recursively, nested keys as "prefix.key") to `variables` as
// plain values holding their insomnia_text; anything but an object adds nothing.
void flatten_insomnia_data(const std::optional<std::string>& prefix, const nlohmann::ordered_json* value,
                           model::VariableMap& variables);

// Absent or null: ""; a text: convert_insomnia_template of it; any other value its compact JSON.
std::string insomnia_text(const nlohmann::ordered_json* value);

// Every "{{ ... }}" with its inner text trimmed and a leading "_." removed: "{{ _.base_url }}"
// gives "{{base_url}}". A "{{" with no "}}" after it and the rest stay as they are.
std::string convert_insomnia_template(std::string_view text);

// A multipart parameter with a text name as a form part (file parts take "fileName").
std::optional<model::FormDataPart> insomnia_form_part(const nlohmann::ordered_json& param);

// "{name}={insomnia_text(value)}" of a parameter with a text name.
std::optional<std::string> insomnia_urlencoded_pair(const nlohmann::ordered_json& param);

}  // namespace kv::import
