#pragma once
// Bringing a collection imported from an OpenAPI address up to date: of the operations of the
// document imported again, only those whose route (method and path shape) the collection does
// not have yet are added, each under a file path of its own.

#include <vector>

#include "import/imported_collection.hpp"
#include "model/collection.hpp"

namespace kv::import {

// The imported requests to add to a collection that holds `existing`, in the imported order: a
// request whose route_key_for_url is the key of an existing request is dropped (only the
// collection as loaded decides); the rest keep their imported path when it is free, else
// "{folder}/{stem}-{n}.yaml" with n = 2, 3, ... ("request" as the stem when the path has no
// file stem that is text). Paths compare part by part; every path taken counts as used.
std::vector<ImportedRequest> merge_openapi_sync(const std::vector<model::RequestEntry>& existing,
                                                const ImportedCollection& imported);

}  // namespace kv::import
