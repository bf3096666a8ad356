#pragma once
// A loaded collection as the front end receives it, and the compact JSON replies that carry it.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "model/collection.hpp"

namespace kv::base {
class JsonWriter;
}

namespace kv::model {

struct RequestEntryDto {
    std::string path;  // relative, "/" separators
    Request request;
};

struct CollectionDto {
    std::string root;
    CollectionMeta meta;
    std::vector<RequestEntryDto> requests;
    std::vector<Environment> environments;
};

// The reply of the commands that give a request a new file.
struct PathCollectionDto {
    std::string path;
    CollectionDto collection;
};

// The reply of the OpenAPI re-import.
struct OpenApiSyncDto {
    std::vector<std::string> added;
    CollectionDto collection;
};

// A command's reply: its compact JSON text, or the writer's error text.
using JsonReplyText = std::expected<std::string, std::string>;

// load_collection, then the record with `root` as (lossy) text.
base::Result<CollectionDto> load_collection_dto(const std::filesystem::path& root);
RequestEntryDto request_entry_to_dto(RequestEntry entry);

// The compact text of the record; a large collection's entries are written on a few threads.
JsonReplyText collection_dto_reply(const CollectionDto& dto);
// The same on at most `writers` threads (one: on the calling thread alone).
JsonReplyText collection_dto_reply(const CollectionDto& dto, std::size_t writers);
JsonReplyText write_path_collection_dto(PathCollectionDto dto);

// Every key always, in the order of the record's members (model/collection_dto_json.cpp).
void write_json(base::JsonWriter& w, const RequestEntryDto& entry);
void write_json(base::JsonWriter& w, const CollectionDto& dto);
void write_json(base::JsonWriter& w, const PathCollectionDto& dto);
void write_json(base::JsonWriter& w, const OpenApiSyncDto& dto);

}  // namespace kv::model
