// Generates an OpenAPI 3 document of 3,000 paths with two operations each and $ref'd schemas
// (about 5.5 MB of JSON) and its YAML form, then times for each: format detection plus the
// importer (import_text), and the whole import into a new collection folder that the reply then
// loads (import_source without the watcher). Prints MB/s, operations per second and the peak
// memory of the process. `bench_import_openapi FILE...` times the given documents instead.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text_file.hpp"
#include "base/yaml_value.hpp"
#include "import/collection_import.hpp"
#include "import/detect.hpp"
#include "import/imported_collection.hpp"
#include "model/collection_dto.hpp"
#include "model/request_file_lock.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int path_count = 3'000;
constexpr int schema_count = 300;

std::string generate_json() {
    std::string out;
    out.reserve(6 << 20);
    out += R"({"openapi": "3.0.3", "info": {"title": "Bench API", "description": "Generated for timing.", "version": "1"},)";
    out += R"( "servers": [{"url": "https://api.example.com/v1/"}], "paths": {)";
    for (int i = 0; i < path_count; ++i) {
        const int s = i % schema_count;
        if (i > 0) out += ',';
        out += fmt::format(
            R"("/area{0}/items{1}/{{itemId}}": {{"parameters": [{{"name": "itemId", "in": "path", "required": true, "schema": {{"type": "string"}}}}, )"
            R"({{"name": "X-Trace", "in": "header", "example": "trace-{1}"}}],)"
            R"( "get": {{"operationId": "getItem{1}", "summary": "Get item {1}", "description": "Returns the item with the given id from area {0}. The item carries its owner, its price and its tags; an unknown id answers 404.", "tags": ["Area {0}"],)"
            R"( "parameters": [{{"name": "limit", "in": "query", "example": 20}}, {{"name": "expand", "in": "query", "schema": {{"type": "boolean", "example": true}}}}, {{"name": "Accept-Language", "in": "header", "schema": {{"type": "string", "example": "en-GB"}}}}, {{"name": "fields", "in": "query", "description": "Comma-separated list of the fields to return.", "schema": {{"type": "string"}}}}],)"
            R"( "responses": {{"500": {{"description": "server error; try again later", "content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/Error"}}}}}}}}, "404": {{"description": "missing"}}, "200": {{"description": "ok", "content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/Item{2}"}}}}}}}}}}}},)"
            R"( "put": {{"operationId": "putItem{1}", "summary": "Replace item {1}", "description": "Replaces the item; the body is the whole item. Fields left out are cleared, so send every field that should stay.", "tags": ["Area {0}"],)"
            R"( "requestBody": {{"content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/Item{2}"}}}}}}}},)"
            R"( "responses": {{"500": {{"description": "server error; try again later", "content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/Error"}}}}}}}}, "204": {{"description": "replaced"}}, "400": {{"description": "bad", "content": {{"application/json": {{"schema": {{"$ref": "#/components/schemas/Error"}}}}}}}}}}}}}})",
            i % 40, i, s);
    }
    out += R"(}, "components": {"schemas": {"Error": {"type": "object", "properties": {"code": {"type": "string"}, "message": {"type": "string"}}})";
    for (int s = 0; s < schema_count; ++s) {
        out += fmt::format(
            R"(, "Item{0}": {{"type": "object", "properties": {{"id": {{"type": "string", "format": "uuid"}}, "name": {{"type": "string", "example": "item {0}"}},)"
            R"( "price": {{"type": "number"}}, "tags": {{"type": "array", "items": {{"type": "string"}}}}, "owner": {{"$ref": "#/components/schemas/Owner"}},)"
            R"( "state": {{"enum": ["new", "used"]}}, "created": {{"type": "string", "format": "date-time"}}}}}})",
            s);
    }
    out += R"(, "Owner": {"allOf": [{"properties": {"email": {"type": "string", "format": "email"}}}, {"properties": {"site": {"type": "string", "format": "uri"}}}]}}}})";
    return out;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool time_document(const std::string& label, const std::string& text, const fs::path& parent) {
    const double mb = static_cast<double>(text.size()) / 1e6;
    auto start = std::chrono::steady_clock::now();
    auto format = kv::import::detect_import_format(text);
    if (!format) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), format.error().message.c_str());
        return false;
    }
    auto collection = kv::import::import_text(*format, text);
    const double import_s = seconds_since(start);
    if (!collection) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), collection.error().message.c_str());
        return false;
    }
    const std::size_t ops = collection->requests.size();
    std::printf("%-14s %7.2f MB  detect+import_text %7.3f s  %7.1f MB/s  %9.0f operations/s  (%zu requests)  peak %ld MiB\n",
                label.c_str(), mb, import_s, mb / import_s, static_cast<double>(ops) / import_s, ops,
                peak_rss_kib() / 1024);
    *collection = kv::import::ImportedCollection{};

    kv::model::RequestFileLock lock;
    start = std::chrono::steady_clock::now();
    auto folder = kv::import::import_native_collection(lock, parent, text);
    if (!folder) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), folder.error().message.c_str());
        return false;
    }
    auto dto = kv::model::load_collection_dto(*folder);
    const double end_s = seconds_since(start);
    if (!dto) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), dto.error().message.c_str());
        return false;
    }
    std::printf("%-14s import_source end to end (write %zu files, load)  %7.3f s  peak %ld MiB\n", label.c_str(),
                dto->requests.size(), end_s, peak_rss_kib() / 1024);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = fs::temp_directory_path() / ("kv-bench-import-openapi-" + std::to_string(::getpid()));
    fs::create_directories(parent);
    bool ok = true;
    if (argc > 1) {
        for (int i = 1; i < argc && ok; ++i) {
            auto text = kv::base::read_utf8_file(argv[i]);
            if (!text) {
                std::fprintf(stderr, "cannot read %s: %s\n", argv[i], text.error().message().c_str());
                ok = false;
                break;
            }
            ok = time_document(fs::path(argv[i]).filename().string(), *text, parent);
        }
    } else {
        std::string json = generate_json();
        std::string yaml;
        {
            auto value = kv::base::value_from_yaml(json);
            auto text = value ? kv::base::value_to_yaml(*value) : std::expected<std::string, std::string>();
            if (!value || !text) {
                std::fprintf(stderr, "cannot make the YAML form\n");
                return 1;
            }
            yaml = std::move(*text);
        }
        std::printf("generated: %d paths, %d operations; peak %ld MiB before importing\n", path_count, 2 * path_count,
                    peak_rss_kib() / 1024);
        ok = time_document("OpenAPI JSON", json, parent) && time_document("OpenAPI YAML", yaml, parent);
    }
    std::error_code ec;
    fs::remove_all(parent, ec);
    return ok ? 0 : 1;
}
