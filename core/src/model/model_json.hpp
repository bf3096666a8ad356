#pragma once
// JSON writers of the model records that the collection replies embed. They follow the writer
// convention of base/json_write.hpp (found by argument-dependent lookup); their definitions live
// beside the records (request_json.cpp, collection_meta_json.cpp, environment_json.cpp).

#include "base/json_write.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"

namespace kv::model {

// The fourteen keys of a request, with the omissions of its file form.
void write_json(base::JsonWriter& w, const Request& request);
// The meta object: name, notes, variables, auth, mock, openapi_url, script.
void write_json(base::JsonWriter& w, const CollectionMeta& meta);
// {"name": text, "variables": map}.
void write_json(base::JsonWriter& w, const Environment& environment);

}  // namespace kv::model
