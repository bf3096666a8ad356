#include "base/json_write.hpp"
#include "model/collection_dto.hpp"
#include "model/model_json.hpp"

namespace kv::model {

void write_json(base::JsonWriter& w, const RequestEntryDto& entry) {
    w.begin_object();
    w.member("path", entry.path);
    w.member("request", entry.request);
    w.end_object();
}

void write_json(base::JsonWriter& w, const CollectionDto& dto) {
    w.begin_object();
    w.member("root", dto.root);
    w.member("meta", dto.meta);
    w.member("requests", dto.requests);
    w.member("environments", dto.environments);
    w.end_object();
}

void write_json(base::JsonWriter& w, const PathCollectionDto& dto) {
    w.begin_object();
    w.member("path", dto.path);
    w.member("collection", dto.collection);
    w.end_object();
}

void write_json(base::JsonWriter& w, const OpenApiSyncDto& dto) {
    w.begin_object();
    w.member("added", dto.added);
    w.member("collection", dto.collection);
    w.end_object();
}

JsonReplyText collection_dto_reply(CollectionDto dto) { return base::to_json_text(dto); }
JsonReplyText write_path_collection_dto(PathCollectionDto dto) { return base::to_json_text(dto); }
JsonReplyText write_openapi_sync_dto(OpenApiSyncDto dto) { return base::to_json_text(dto); }

}  // namespace kv::model
