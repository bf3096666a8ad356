// Generates collections of 1,000 and 10,000 typical requests in nested folders, then times
// opening each one the way collection_open does (load the folder, write the compact reply),
// printing the time and the process's peak memory after each.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/request_files.hpp"
#include "typical_request.hpp"

namespace fs = std::filesystem;
using namespace kv::model;

using kv::bench::typical_request;

namespace {

// root/area-<a>/group-<g>/order-<i>.yaml: 20 areas of 10 groups each.
bool generate(const fs::path& root, int count) {
    fs::remove_all(root);
    fs::create_directories(root);
    if (!create_collection_files(root, "Bench")) return false;
    for (int i = 0; i < count; ++i) {
        const fs::path path = fs::path("area-" + std::to_string(i % 20)) / ("group-" + std::to_string(i / 20 % 10)) /
                              ("order-" + std::to_string(i) + ".yaml");
        if (auto written = write_request_file(root, path, typical_request(i)); !written) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), written.error().message.c_str());
            return false;
        }
    }
    return true;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("kv-bench-collection-open-" + std::to_string(::getpid()));
    int status = 0;
    for (const int count : {1'000, 10'000}) {
        const fs::path root = base / std::to_string(count);
        if (!generate(root, count)) {
            status = 1;
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        auto dto = load_collection_dto(root);
        if (!dto) {
            std::fprintf(stderr, "load failed: %s\n", dto.error().message.c_str());
            status = 1;
            break;
        }
        const std::size_t requests = dto->requests.size();
        auto reply = collection_dto_reply(std::move(*dto));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!reply) {
            std::fprintf(stderr, "reply failed: %s\n", reply.error().c_str());
            status = 1;
            break;
        }
        std::printf("open %6zu requests: %.3f s, reply %zu bytes, peak memory %.1f MB\n", requests, seconds,
                    reply->size(), static_cast<double>(peak_rss_kib()) / 1024.0);
    }
    fs::remove_all(base);
    return status;
}
