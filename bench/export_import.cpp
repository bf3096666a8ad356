// Generates a workspace of 20 collections of 500 typical requests and one collection of 10,000,
// then times: the workspace export (load, build, serialize, one atomic write), the workspace
// import of that file (read, parse, check, write every folder and file), and the documentation
// export of the large collection as Markdown and as OpenAPI (load, build, write), and the cURL
// import of one command naming one address 5,000 times (each request's file path numbered past the
// ones taken). Prints seconds and the peak memory of the process after each step. Targets on 2
// cores: workspace export under 1.5 s, each documentation export under 1 s, the cURL import under
// 0.5 s, peak memory under 400 MB.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/text_file.hpp"
#include "import/curl.hpp"
#include "import/imported_collection.hpp"
#include "import/markdown_docs.hpp"
#include "import/native_export.hpp"
#include "import/openapi_export.hpp"
#include "model/collection.hpp"
#include "model/request_file_lock.hpp"
#include "typical_request.hpp"

namespace kv::bench::export_import {

namespace fs = std::filesystem;

namespace {

constexpr int collection_count = 20;
constexpr int requests_per_collection = 500;
constexpr int docs_requests = 10'000;
constexpr int curl_urls = 5'000;

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Request files written plainly (no flush to disk): generating is not what is timed.
void write_collection(const fs::path& folder, std::string_view name, int requests) {
    fs::create_directories(folder / "environments");
    std::ofstream(folder / "collection.yaml") << fmt::format("name: {}\nvariables:\n  base: https://api.example\n", name);
    std::ofstream(folder / "environments" / "dev.yaml") << "name: Dev\nvariables:\n  base: http://localhost:3000\n";
    for (int i = 0; i < requests; ++i) {
        const fs::path sub = folder / fmt::format("area{}", i % 10);
        fs::create_directories(sub);
        auto text = kv::model::request_to_yaml(kv::bench::typical_request(i));
        std::ofstream(sub / fmt::format("request-{}.yaml", i)) << *text;
    }
}

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void stop(const kv::base::AppError& e) {
    std::fprintf(stderr, "failed: %s %s %s\n", e.code.c_str(), e.message.c_str(), e.detail.value_or("").c_str());
    std::exit(1);
}

}  // namespace

int main(int, char**) {
    std::random_device random;
    const fs::path root = fs::temp_directory_path() / fmt::format("kv-bench-export-{}-{}", getpid(), random());
    const fs::path workspace = root / "workspace";
    for (int c = 0; c < collection_count; ++c) {
        write_collection(workspace / fmt::format("collection-{:02}", c), fmt::format("Collection {}", c),
                         requests_per_collection);
    }
    const fs::path large = root / "large";
    write_collection(large, "Large", docs_requests);
    std::printf("generated %d collections of %d requests and one of %d; peak %.0f MB\n", collection_count,
                requests_per_collection, docs_requests, peak_mb());

    const fs::path file = root / "workspace.json";
    std::size_t bytes = 0;
    const double export_s = seconds([&] {
        auto record = kv::import::build_workspace_export(workspace, "Bench");
        if (!record) stop(record.error());
        auto text = kv::import::serialize_workspace_export(*record);
        if (!text) stop(kv::base::AppError{"export_error", text.error(), std::nullopt});
        bytes = text->size();
        if (auto written = kv::import::write_export_file(file, *text); !written) stop(written.error());
    });
    std::printf("workspace_export: %.3f s for %d requests (%.1f MB file); peak %.0f MB (target < 1.5 s)\n", export_s,
                collection_count * requests_per_collection, static_cast<double>(bytes) / 1e6, peak_mb());

    const fs::path imports = root / "imports";
    fs::create_directories(imports);
    kv::model::RequestFileLock lock;
    const double import_s = seconds([&] {
        auto text = kv::base::read_utf8_file(file);
        if (!text) stop(kv::base::AppError{"io_error", text.error().message(), std::nullopt});
        auto record = kv::import::import_native_workspace(*text);
        if (!record) stop(record.error());
        auto folder = kv::import::write_workspace_export(lock, imports, *record);
        if (!folder) stop(folder.error());
    });
    std::printf("workspace_import: %.3f s (flushed file writes); peak %.0f MB\n", import_s, peak_mb());

    for (const char* format : {"markdown", "openapi"}) {
        const fs::path out = root / fmt::format("docs.{}", format);
        std::size_t size = 0;
        std::size_t warnings = 0;
        const double docs_s = seconds([&] {
            auto collection = kv::model::load_collection(large);
            if (!collection) stop(collection.error());
            std::string text;
            if (std::string_view(format) == "markdown") {
                text = kv::import::export_markdown_docs(*collection);
            } else {
                auto document = kv::import::export_openapi(*collection);
                if (!document) stop(document.error());
                text = std::move(document->text);
                warnings = document->warnings.size();
            }
            size = text.size();
            if (auto written = kv::import::write_export_file(out, text); !written) stop(written.error());
        });
        std::printf("collection_export_docs %s: %.3f s for %d requests (%.1f MB, %zu warnings); peak %.0f MB "
                    "(target < 1 s)\n",
                    format, docs_s, docs_requests, static_cast<double>(size) / 1e6, warnings, peak_mb());
    }

    std::string command = "curl -H 'Accept: application/json'";
    for (int i = 0; i < curl_urls; ++i) command += " https://api.example/items";
    std::size_t made = 0;
    const double curl_s = seconds([&] {
        auto imported = kv::import::import_curl(command);
        if (!imported) stop(imported.error());
        made = imported->requests.size();
    });
    std::printf("curl_import: %.3f s for %zu requests of one name (target < 0.5 s)\n", curl_s, made);

    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("peak memory %.0f MB (target < 400 MB)\n", peak_mb());
    return 0;
}

}  // namespace kv::bench::export_import
