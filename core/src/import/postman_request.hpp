#pragma once
// One Postman request (the `request` member of a request item, collection format 2.0 or 2.1) as a
// Request, and the value readers that the whole Postman import shares. Lookups are by exact key
// and find nothing in anything but an object; an entry is disabled only when its `disabled`
// member is the boolean true.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "model/string_map.hpp"

namespace kv::import {

// ---- URL paths ------------------------------------------------------------------------------

// A non-empty text whose first character is an ASCII letter or "_" and whose others are ASCII
// letters, digits, "-" or "_".
bool is_path_param_name(std::string_view text);

// Each "/"-separated segment: ":name" with a path parameter name becomes "{{name}}"; every other
// segment (":" alone included) is copied.
std::vector<std::string> path_segment_placeholders(const std::vector<std::string_view>& segments);

// The text up to its first "?" or "#" split at every "/" (empty segments kept), the segments
// through path_segment_placeholders and joined with "/" again, then the query and fragment as
// written: "users/:id?x=:y" gives "users/{{id}}?x=:y".
std::string url_path_params_to_placeholders(std::string_view text);

// The text before the first "?" or "#"; the whole text when neither occurs.
std::string strip_query_and_fragment(std::string_view text);

// ---- values ---------------------------------------------------------------------------------

// A text description gives itself; an object its `content` when that is a text; otherwise "".
std::string postman_description_text(const nlohmann::ordered_json* value);

// One text per element: an object gives json_value_text of its `value` ("" without one), any
// other element its own json_value_text.
std::vector<std::string> postman_array_item_text(const nlohmann::ordered_json& array);

// A text value unchanged; an array's postman_array_item_text joined with `separator`; else "".
std::string postman_text_or_joined(const nlohmann::ordered_json* value, std::string_view separator);

// The text elements of an array, in order; other elements skipped.
std::vector<std::string> array_text_elements(const nlohmann::ordered_json& array);

// Headers from a text of "Name: value" lines or from a list of {key, value, disabled} entries;
// a later name replaces an earlier one.
model::StringMap postman_key_value_map(const nlohmann::ordered_json* value);

// "{key}={json_value_text(value)}" of an enabled entry with a text key; nothing otherwise.
std::optional<std::string> urlencoded_pair_text(const nlohmann::ordered_json& entry);

// urlencoded_pair_text of every entry that gives one, in order.
std::vector<std::string> postman_urlencoded_pairs(const nlohmann::ordered_json& entries);

// One file part per path: name `key`, value the path, kind file, the content type copied.
void postman_item_fold(const std::vector<std::string>& paths, std::string_view key,
                       const std::optional<std::string>& content_type, std::vector<model::FormDataPart>& parts);

// One Example per element of a `response` array, none skipped.
std::vector<model::Example> postman_examples_from_responses(const nlohmann::ordered_json& responses);

// ---- auth and request -----------------------------------------------------------------------

// A parameter of the auth section: the member of an object section (2.0) when it is a text, or
// the `value` text of the first entry of a list section (2.1) whose `key` is that name.
std::optional<std::string> postman_auth_param(const nlohmann::ordered_json& auth, std::string_view section,
                                              std::string_view name);

// basic, bearer, apikey and oauth2 (its access token, as bearer); nothing for anything else.
std::optional<model::Auth> postman_auth(const nlohmann::ordered_json& auth);

// The Request of one request item: method, URL, params, headers, body, form parts, auth and
// notes (with at most one warning line about the body). URL variables of an object URL are added
// to `collection_variables` where the name is not there yet.
base::Result<model::Request> postman_request_from_item(const nlohmann::ordered_json& request, std::string_view name,
                                                       const nlohmann::ordered_json* description,
                                                       model::VariableMap& collection_variables);

}  // namespace kv::import
