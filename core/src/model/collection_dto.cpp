#include "model/collection_dto.hpp"

#include "base/app_error.hpp"

namespace kv::model {

namespace fs = std::filesystem;

// load_collection_dto is in model/collection.cpp, which reads the requests into its entries.

RequestEntryDto request_entry_to_dto(RequestEntry entry) {
    return RequestEntryDto{base::to_forward_slashes(entry.path), std::move(entry.request)};
}

}  // namespace kv::model
