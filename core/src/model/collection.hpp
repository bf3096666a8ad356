#pragma once
// A collection folder on disk: its layout, loading it whole, collection.yaml, new collections,
// the collection folders of a workspace folder and deleting a collection.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"

namespace kv::model {

// Request files lie at most this many folder levels below the collection folder.
inline constexpr int max_request_depth = 32;

// The largest collection.yaml, environment file or request file that is read: as large as the
// largest message the page may send and the largest object that a sync moves, and thousands of
// times what a hand-made or imported request takes. A larger file fails as an unreadable one.
inline constexpr std::size_t max_model_file_bytes = std::size_t{64} << 20;

struct RequestEntry {
    std::filesystem::path path;  // relative to the collection folder
    Request request;
};

struct Collection {
    CollectionMeta meta;
    std::vector<RequestEntry> requests;   // sorted part by part by path
    std::vector<Environment> environments;  // sorted by the bytes of the name
};

// "invalid_collection" "{root} is not a collection folder".
base::AppError not_a_collection_folder(const std::filesystem::path& root);
// "invalid_collection" "collection name is required".
base::AppError collection_name_required();
// "path_too_deep" "request nesting exceeds 32 levels at {where}": a request file deeper than
// max_request_depth folders, `where` naming its folder or path.
base::AppError path_too_deep(std::string_view where);
// "environment_not_found" "environment '{name}' does not exist": a chosen environment that the
// collection does not hold.
base::AppError environment_not_found(std::string_view name);

// That error for a folder that is, or lies inside, an import's staging folder
// (lies_in_staging_folder): it is no collection until its import has renamed it into place, and
// a sweep removes what a crash left of it, so nothing may be opened or saved there. The loads,
// the writes of collection.yaml and the checks of every request and environment write begin
// with it.
base::Status refuse_staging_folder(const std::filesystem::path& root);

// Reads collection.yaml, the environments folder and every request file below `root`. The first
// unreadable or unparsable file fails the whole load; so does an entry with a YAML name that is
// not a regular file or folder (a FIFO, a device, also behind a link), which is never opened.
// Staging folders below `root` are no part of it and are not walked.
// On the way it removes the temporary files that a save cut short left more than an hour ago
// (base::remove_if_stale_temporary), in the folders it walks without following a link.
base::Result<Collection> load_collection(const std::filesystem::path& root);

base::Result<Request> read_request_file(const std::filesystem::path& path);
base::Result<CollectionMeta> read_collection_meta(const std::filesystem::path& root);

// What a send takes from its collection: collection.yaml and the environments (sorted by name),
// read afresh, without the request files.
struct CollectionSettings {
    CollectionMeta meta;
    std::vector<Environment> environments;
};
base::Result<CollectionSettings> load_collection_settings(const std::filesystem::path& root);

// Refuses a blank name ("invalid_collection"); writes root/collection.yaml atomically.
// The text of root/collection.yaml for `meta`: a blank name is refused ("invalid_collection"),
// and a text that would not read back ("yaml_invalid" for that file).
base::Result<std::string> collection_meta_text(const std::filesystem::path& root, const CollectionMeta& meta);

// Writes collection_meta_text to root/collection.yaml atomically.
base::Status save_collection_meta(const std::filesystem::path& root, const CollectionMeta& meta);

// The environments folder and collection.yaml of a new collection named `name`.
base::Status create_collection_files(const std::filesystem::path& folder, std::string_view name);

// The folders directly in `workspace` that hold a regular file collection.yaml, sorted; staging
// folders of imports are left out.
base::Result<std::vector<std::filesystem::path>> list_collection_folders(const std::filesystem::path& workspace);

// Removes a collection folder with everything in it; refuses a folder without collection.yaml.
base::Status delete_collection_folder(const std::filesystem::path& root);

}  // namespace kv::model
