#include "import/openapi_sync.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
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

std::vector<ImportedRequest> merge_openapi_sync(const std::vector<model::RequestEntry>& existing,
                                                const ImportedCollection& imported) {
    std::set<std::string, std::less<>> routes;
    UsedPaths used;
    for (const model::RequestEntry& entry : existing) {
        routes.insert(model::route_key_for_url(entry.request.method, entry.request.url));
        used.insert(entry.path);
    }
    std::vector<ImportedRequest> added;
    for (const ImportedRequest& candidate : imported.requests) {
        if (routes.contains(model::route_key_for_url(candidate.request.method, candidate.request.url))) continue;
        fs::path path = candidate.path;
        if (!used.insert(path).second) {
            const std::string stem = file_stem_or_default(candidate.path);
            const fs::path folder = candidate.path.parent_path();
            for (unsigned n = 2;; ++n) {
                path = folder / fmt::format("{}-{}.yaml", stem, n);
                if (used.insert(path).second) break;
            }
        }
        added.push_back(ImportedRequest{std::move(path), candidate.request});
    }
    return added;
}

}  // namespace kv::import
