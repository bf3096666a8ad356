#include "base/json_write.hpp"
#include "model/collection_dto.hpp"
#include "model/collection_dto_json.hpp"
#include "model/model_json.hpp"

template <>
struct kv::base::Record<kv::model::CollectionDto> {
    using R = kv::model::CollectionDto;
    static constexpr std::string_view name = "CollectionDto";
    static constexpr auto fields = std::make_tuple(
        required_field("root", &R::root),
        required_field("meta", &R::meta),
        required_field("requests", &R::requests),
        required_field("environments", &R::environments));
};

template <>
struct kv::base::Record<kv::model::PathCollectionDto> {
    using R = kv::model::PathCollectionDto;
    static constexpr std::string_view name = "PathCollectionDto";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("collection", &R::collection));
};

template <>
struct kv::base::Record<kv::model::OpenApiSyncDto> {
    using R = kv::model::OpenApiSyncDto;
    static constexpr std::string_view name = "OpenApiSyncDto";
    static constexpr auto fields = std::make_tuple(
        required_field("added", &R::added),
        required_field("collection", &R::collection));
};

namespace kv::model {

void write_json(base::JsonWriter& w, const RequestEntryDto& entry) { base::write_declared_json(w, entry); }
void write_json(base::JsonWriter& w, const CollectionDto& dto) { base::write_declared_json(w, dto); }
void write_json(base::JsonWriter& w, const PathCollectionDto& dto) { base::write_declared_json(w, dto); }
void write_json(base::JsonWriter& w, const OpenApiSyncDto& dto) { base::write_declared_json(w, dto); }

JsonReplyText collection_dto_reply(const CollectionDto& dto) { return base::to_json_text(dto); }
JsonReplyText write_path_collection_dto(PathCollectionDto dto) { return base::to_json_text(dto); }

}  // namespace kv::model
