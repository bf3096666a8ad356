#pragma once
// The Postman collection importer (collection format 2.0 and 2.1, JSON only): the collection's
// name, description, variables, auth and scripts, and one request per request item of the item
// tree, with file paths that keep its folders, saved responses as examples and item scripts.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "import/imported_collection.hpp"
#include "model/request_parts.hpp"

namespace kv::import {

base::Result<ImportedCollection> import_postman_collection(std::string_view text);
// The same for a document already parsed.
base::Result<ImportedCollection> import_postman_collection_json(const nlohmann::ordered_json& document);

// The scripts of an `event` list: code of "test" events goes to post_response, of every other
// event to pre_request; several codes of one phase are joined by an empty line.
model::Script postman_scripts_from_events(const nlohmann::ordered_json* events);

}  // namespace kv::import
