#pragma once
// The JSON forms of the model records: their readers (read_json<Request>, read_json<Example>,
// read_json<CollectionMeta>, read_json<Environment>, read_json<VariableMap>, ...) and writers
// (write_json overloads found by argument-dependent lookup, so lists and optionals of them work).
// Each lives beside its record: auth_json, request_parts_json, request_json, collection_meta_json
// (with environment_json.cpp).

#include "base/json_write.hpp"
#include "model/auth_json.hpp"
#include "model/collection_meta.hpp"
#include "model/collection_meta_json.hpp"
#include "model/request.hpp"
#include "model/request_json.hpp"
#include "model/request_parts_json.hpp"

namespace kv::model {

// The fourteen keys of a request, with the omissions of its file form.
void write_json(base::JsonWriter& w, const Request& request);
// The meta object: name, notes, variables, auth, mock, openapi_url, script.
void write_json(base::JsonWriter& w, const CollectionMeta& meta);
// {"name": text, "variables": map}.
void write_json(base::JsonWriter& w, const Environment& environment);

}  // namespace kv::model
