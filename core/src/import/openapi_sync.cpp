#include "import/openapi_sync.hpp"

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "import/detect.hpp"
#include "import/openapi.hpp"
#include "model/request_files.hpp"
#include "model/template_url.hpp"

namespace kv::import {

namespace fs = std::filesystem;

namespace {

std::string file_stem_or_default(const fs::path& path) {
    if (!path.has_filename()) return "request";
    const std::string stem = path.stem().native();
    if (stem.empty() || !base::is_valid_utf8(stem)) return "request";
    return stem;
}

}  // namespace

OpenApiSyncMerge::OpenApiSyncMerge(const std::vector<model::RequestEntry>& existing) {
    for (const model::RequestEntry& entry : existing) {
        routes_.insert(model::route_key_for_url(entry.request.method, entry.request.url));
        used_.insert(entry.path);
    }
}

std::optional<ImportedRequest> OpenApiSyncMerge::next(ImportedRequest candidate) {
    if (routes_.contains(model::route_key_for_url(candidate.request.method, candidate.request.url))) return std::nullopt;
    if (!used_.insert(candidate.path).second) candidate.path = next_free(candidate.path);
    return candidate;
}

fs::path OpenApiSyncMerge::next_free(const fs::path& imported_path) {
    const std::string stem = file_stem_or_default(imported_path);
    const fs::path folder = imported_path.parent_path();
    for (unsigned n = 2;; ++n) {
        fs::path path = folder / fmt::format("{}-{}.yaml", stem, n);
        if (used_.insert(path).second) return path;
    }
}

std::vector<ImportedRequest> merge_openapi_sync(const std::vector<model::RequestEntry>& existing,
                                                const ImportedCollection& imported) {
    OpenApiSyncMerge merge(existing);
    std::vector<ImportedRequest> added;
    for (const ImportedRequest& candidate : imported.requests) {
        if (std::optional<ImportedRequest> entry = merge.next(candidate)) added.push_back(std::move(*entry));
    }
    return added;
}

base::Result<OpenApiSyncTarget> load_openapi_sync_target(const fs::path& folder) {
    auto target = [&]() -> base::Result<OpenApiSyncTarget> {
        auto collection = model::load_collection(folder);
        if (!collection) return base::fail(std::move(collection.error()));
        if (!collection->meta.openapi_url) {
            return base::fail(
                base::app_error_new("openapi_url_missing", "this collection was not imported from an OpenAPI URL"));
        }
        return OpenApiSyncTarget{folder, std::move(*collection->meta.openapi_url), OpenApiSyncMerge(collection->requests)};
    }();
    // The loaded requests, freed, go back to the system before the document is downloaded and
    // read: their pages are scattered among the merge's small chunks and would otherwise stay
    // with the heap, beside the document's tree (bench_import_openapi, the 99 MB JSON document
    // synced again into the collection it made, two cores: peak 402 MiB without, 379 MiB so).
    base::release_free_memory();
    return target;
}

// Each added request is written when it is made rather than the document imported whole, merged and
// then saved (bench_import_openapi, 99 MB JSON document synced into an empty collection, two
// cores: peak 538 MiB so, 350 MiB this way; synced again, nothing added: 661 MiB, 379 MiB with
// the collection held as its routes and paths).
base::Result<std::vector<std::string>> save_openapi_sync(model::RequestFileLock& lock, OpenApiSyncTarget& target,
                                                         std::string text) {
    // A byte order mark is dropped twice, as import_text and then the OpenAPI importer each drop one.
    std::expected<base::Value, std::string> document =
        read_import_document(without_byte_order_mark(without_byte_order_mark(text)));
    std::string().swap(text);
    if (!document) {
        return base::fail(base::app_error_with_detail("import_error", "invalid OpenAPI document", std::move(document.error())));
    }
    std::vector<std::string> added;
    std::vector<fs::path> imported_paths;  // of each file written, for another path when its own is taken
    model::NewRequestFiles files(target.folder);
    auto imported = import_openapi_document_into(*document, [&](ImportedRequest&& candidate) -> base::Status {
        fs::path imported_path = candidate.path;
        std::optional<ImportedRequest> entry = target.merge.next(std::move(candidate));
        if (!entry) return {};
        if (auto written = files.write(entry->path, entry->request); !written) return written;
        added.push_back(std::move(entry->request.name));
        imported_paths.push_back(std::move(imported_path));
        return {};
    });
    // The freed tree goes back to the system before the files are published and the collection
    // loaded again for the reply, as after an import.
    document = std::unexpected(std::string());
    base::release_free_memory();
    // What was written before a failure is published as well: the requests made before it stay.
    auto published = files.publish(lock, [&](std::size_t index) { return target.merge.next_free(imported_paths[index]); });
    if (!published) return base::fail(std::move(published.error()));
    if (!imported) return base::fail(std::move(imported.error()));
    return added;
}

}  // namespace kv::import
