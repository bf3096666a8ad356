#pragma once
// Bringing a collection imported from an OpenAPI address up to date: of the operations of the
// document imported again, only those whose route (method and path shape) the collection does
// not have yet are added, each under a file path of its own.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "import/imported_collection.hpp"
#include "model/collection.hpp"
#include "model/request_file_lock.hpp"

namespace kv::import {

// The merge of merge_openapi_sync one imported request at a time, holding only the routes and
// paths of the collection as loaded, not its requests.
class OpenApiSyncMerge {
public:
    explicit OpenApiSyncMerge(const std::vector<model::RequestEntry>& existing);

    // The request to add for the next imported request, under its path or a free one; nothing
    // when its route is one of the collection's. The path given counts as used from then on.
    std::optional<ImportedRequest> next(ImportedRequest candidate);

    // The next numbered path for a request imported at `imported_path`, by the rule of next (the
    // first "{folder}/{stem}-{n}.yaml" not used yet), for a request whose path was taken on disk
    // meanwhile; it counts as used from then on.
    std::filesystem::path next_free(const std::filesystem::path& imported_path);

private:
    std::set<std::string, std::less<>> routes_;
    UsedPaths used_;
};

// The imported requests to add to a collection that holds `existing`, in the imported order: a
// request whose route_key_for_url is the key of an existing request is dropped (only the
// collection as loaded decides); the rest keep their imported path when it is free, else
// "{folder}/{stem}-{n}.yaml" with n = 2, 3, ... ("request" as the stem when the path has no
// file stem that is text). Paths compare part by part; every path taken counts as used.
std::vector<ImportedRequest> merge_openapi_sync(const std::vector<model::RequestEntry>& existing,
                                                const ImportedCollection& imported);

// A collection to sync: its folder, the address of its document, and the merge made from its
// requests as loaded (the requests themselves are let go).
struct OpenApiSyncTarget {
    std::filesystem::path folder;
    std::string openapi_url;
    OpenApiSyncMerge merge;
};

// The collection in `folder` loaded for a sync: load_collection's error, or "openapi_url_missing"
// "this collection was not imported from an OpenAPI URL" when it keeps no address.
base::Result<OpenApiSyncTarget> load_openapi_sync_target(const std::filesystem::path& folder);

// The downloaded document `text` imported as an OpenAPI document (errors as import_text's with
// ImportFormat::openapi), each request the merge lets through written as soon as it is made, in
// the imported order, as a new file that never replaces one (model::NewRequestFiles): a file
// saved, moved or renamed onto its path while the sync runs stays as it is, and the new request
// takes the next free numbered path of its folder (next_free). Returns the names of the requests
// added. The first failure ends the sync with its error; the requests written before it stay.
// The text is let go once read and the document before the files are published, so that neither
// the text, the document's tree nor the added requests fill memory together.
base::Result<std::vector<std::string>> save_openapi_sync(model::RequestFileLock& lock, OpenApiSyncTarget& target,
                                                         std::string text);

}  // namespace kv::import
