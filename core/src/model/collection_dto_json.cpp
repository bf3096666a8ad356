#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_write.hpp"
#include "base/system.hpp"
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

namespace {

// The fewest entries that a writer thread of its own pays for. Writing the reply of 100,000
// requests takes 1.58 s with a writer per core, 2.24 s with one; of 10,000 requests, 0.20 s
// either way (bench_collection_open, two cores, taskset -c 2,3, medians on a loaded machine).
constexpr std::size_t entries_per_writer = 2048;

}  // namespace

JsonReplyText collection_dto_reply(const CollectionDto& dto) {
    return collection_dto_reply(dto, std::min<std::size_t>(base::usable_cpu_count(), 8));
}

// The entries are cut into shares in order. The calling thread writes the members before the
// entries and the first share into the reply; each other share is written on a thread of its own
// as an array, whose inside is then copied into the reply in its place. The text is the one the
// record's declared form gives (the members in the order of CollectionDto), and the failure
// reported is the first in the text's order. The writers are threads of this call, joined before
// it returns, not jobs of the runtime's file pool, for the reasons given at read_found_files
// (model/collection.cpp): the caller is itself a file-pool job.
JsonReplyText collection_dto_reply(const CollectionDto& dto, std::size_t writers) {
    const std::size_t n = dto.requests.size();
    writers = std::min(writers, n / entries_per_writer);
    if (writers <= 1) return base::to_json_text(dto);
    auto share_begin = [&](std::size_t k) { return n / writers * k + std::min(k, n % writers); };
    auto write_entries = [&](base::JsonWriter& w, std::size_t k) {
        for (std::size_t i = share_begin(k); i < share_begin(k + 1) && !w.failed(); ++i) w.value(dto.requests[i]);
    };
    std::vector<JsonReplyText> shares(writers);
    std::mutex mutex;  // guards error
    std::exception_ptr error;
    auto write_share = [&](std::size_t k) {
        try {
            base::JsonWriter w;
            w.begin_array();
            write_entries(w, k);
            w.end_array();
            shares[k] = std::move(w).finish();
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
        }
    };
    base::JsonWriter w;
    {
        std::vector<std::jthread> helpers;
        for (std::size_t k = 1; k < writers; ++k) helpers.emplace_back(write_share, k);
        w.begin_object();
        w.member("root", dto.root);
        w.member("meta", dto.meta);
        w.key("requests");
        w.begin_array();
        write_entries(w, 0);
    }
    if (error) std::rethrow_exception(error);
    for (std::size_t k = 1; k < writers && !w.failed(); ++k) {
        if (!shares[k]) {
            w.fail(std::move(shares[k].error()));
            break;
        }
        const std::string_view text = *shares[k];
        w.json_text(text.substr(1, text.size() - 2));
        shares[k] = JsonReplyText();
    }
    w.end_array();
    w.member("environments", dto.environments);
    w.end_object();
    return std::move(w).finish();
}
JsonReplyText write_path_collection_dto(PathCollectionDto dto) { return base::to_json_text(dto); }

}  // namespace kv::model
