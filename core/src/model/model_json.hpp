#pragma once
// The JSON forms of the model records: their readers (read_json<Request>, read_json<Example>,
// read_json<CollectionMeta>, read_json<Environment>, read_json<VariableMap>, ...) and writers
// (write_json, found by argument-dependent lookup, so lists and optionals of them work). Each
// is declared beside its record: auth_json, request_parts_json, request_json,
// collection_meta_json.

#include "base/json_write.hpp"
#include "model/auth_json.hpp"
#include "model/collection_meta_json.hpp"
#include "model/request_json.hpp"
#include "model/request_parts_json.hpp"
