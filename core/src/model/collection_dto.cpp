#include "model/collection_dto.hpp"

#include "base/app_error.hpp"

namespace kv::model {

namespace fs = std::filesystem;

base::Result<CollectionDto> load_collection_dto(const fs::path& root) {
    auto collection = load_collection(root);
    if (!collection) return base::fail(std::move(collection.error()));
    CollectionDto dto{base::path_display(root), std::move(collection->meta), {}, std::move(collection->environments)};
    dto.requests.reserve(collection->requests.size());
    for (auto& entry : collection->requests) dto.requests.push_back(request_entry_to_dto(std::move(entry)));
    return dto;
}

RequestEntryDto request_entry_to_dto(RequestEntry entry) {
    return RequestEntryDto{base::to_forward_slashes(entry.path), std::move(entry.request)};
}

}  // namespace kv::model
