// Generates OpenAPI 3 documents with $ref'd schemas: one the size and shape of a large public API
// (13 MB of JSON, 1,224 operations), one of 11,000 operations, the YAML form of the first, two of
// the sizes of the largest public documents (47 MB; 99 MB with 51,828 operations), and the YAML
// form of the last.
// Times three runs of each, every run in its own process: format detection plus the importer
// (import_text), and the whole import into a new collection folder that the reply then loads
// (import_source without the watcher); then the OpenAPI sync after its download, as the sync
// command runs it, into an empty collection (every operation added) and again into the collection
// that sync made (nothing added). Prints min / median / max of the times and of the peak memory
// of each, and the size of the collection written. `bench_import_openapi FILE...` times
// the given documents instead; `--only TEXT` times only the generated documents whose label holds
// TEXT, `--runs N` makes N runs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text_file.hpp"
#include "base/yaml_value.hpp"
#include "import/collection_import.hpp"
#include "import/detect.hpp"
#include "import/imported_collection.hpp"
#include "import/openapi_sync.hpp"
#include "model/collection_dto.hpp"
#include "model/request_file_lock.hpp"

namespace kv::bench::import_openapi {

namespace fs = std::filesystem;

namespace {

// The shape of a generated document: paths with two operations each, schemas reached by $ref,
// and `padding` bytes of description text per schema property (public API documents carry long
// descriptions and examples; that is where most of their bytes are).
struct Shape {
    const char* label;
    int paths;
    int schemas;
    int padding;
};

std::string generate_json(const Shape& shape) {
    std::string out;
    const std::string pad(static_cast<std::size_t>(shape.padding), 'd');
    out += R"({"openapi": "3.0.3", "info": {"title": "Bench API", "description": "Generated for timing.", "version": "1"},)";
    out += R"( "servers": [{"url": "https://api.example.com/v1/"}], "paths": {)";
    for (int i = 0; i < shape.paths; ++i) {
        const int s = i % shape.schemas;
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
    for (int s = 0; s < shape.schemas; ++s) {
        out += fmt::format(
            R"(, "Item{0}": {{"type": "object", "properties": {{"id": {{"type": "string", "format": "uuid", "description": "{1}"}}, "name": {{"type": "string", "example": "item {0}", "description": "{1}"}},)"
            R"( "price": {{"type": "number", "description": "{1}"}}, "tags": {{"type": "array", "items": {{"type": "string"}}}}, "owner": {{"$ref": "#/components/schemas/Owner"}},)"
            R"( "state": {{"enum": ["new", "used"]}}, "created": {{"type": "string", "format": "date-time", "description": "{1}"}}}}}})",
            s, pad);
    }
    out += R"(, "Owner": {"allOf": [{"properties": {"email": {"type": "string", "format": "email"}}}, {"properties": {"site": {"type": "string", "format": "uri"}}}]}}}})";
    out.shrink_to_fit();
    return out;
}

// Writes the YAML form of the generated document to `file`, in a child process so that this
// process's memory stays as it was.
bool write_yaml_form(const Shape& shape, const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        auto value = kv::base::value_from_yaml(generate_json(shape));
        auto text = value ? kv::base::value_to_yaml(*value) : std::expected<std::string, std::string>();
        bool written = false;
        if (text) {
            std::FILE* out = std::fopen(file.c_str(), "wb");
            written = out != nullptr && std::fwrite(text->data(), 1, text->size(), out) == text->size();
            if (out != nullptr) written = std::fclose(out) == 0 && written;
        }
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// CPU time of this process so far (user and system): on a shared machine it tells the work done
// apart from the waiting for a core.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
    double detect_import_s = 0;
    double end_to_end_s = 0;
    double end_to_end_cpu_s = 0;
    long peak_mib = 0;
    long import_text_peak_mib = 0;
    double sync_s = 0;
    long sync_peak_mib = 0;
    std::size_t sync_added = 0;
    double sync_again_s = 0;
    long sync_again_peak_mib = 0;
    std::size_t requests = 0;
    double written_mb = 0;
    double mb = 0;
    bool ok = false;
};

// The OpenAPI sync of the collection in `folder` as the sync command runs it: the collection
// loaded, then the document made (as the command downloads it once the load is done), the
// operations the collection lacks added, each saved, and the collection loaded again for the
// reply. Returns the number added and the seconds taken without the making of the document, or
// nothing on a failure.
std::optional<std::pair<std::size_t, double>> sync_made_text(const fs::path& folder,
                                                             const std::function<std::string()>& make_text,
                                                             double& mb) {
    kv::model::RequestFileLock lock;
    auto start = std::chrono::steady_clock::now();
    auto target = kv::import::load_openapi_sync_target(folder);
    if (!target) {
        std::fprintf(stderr, "sync load: %s\n", target.error().message.c_str());
        return std::nullopt;
    }
    double seconds = seconds_since(start);
    std::string text = make_text();
    mb = static_cast<double>(text.size()) / 1e6;
    start = std::chrono::steady_clock::now();
    auto added = kv::import::save_openapi_sync(lock, *target, std::move(text));
    if (!added) {
        std::fprintf(stderr, "sync: %s\n", added.error().message.c_str());
        return std::nullopt;
    }
    auto reply = kv::model::load_collection_dto(folder);
    if (!reply) {
        std::fprintf(stderr, "sync reload: %s\n", reply.error().message.c_str());
        return std::nullopt;
    }
    return std::pair{added->size(), seconds + seconds_since(start)};
}

enum class Phase { detect_import, into_folder, sync };

// One run in child processes, so that each measure's peak memory is its own: in one the document
// is made (or read), detected and imported; in another it is made and imported as a new collection
// folder that is then loaded again; in the last ones it is made and synced into `sync_folder`.
Run run_phase(const std::function<std::string()>& make_text, const fs::path& parent, Phase phase,
              const fs::path& sync_folder = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Run run;
        std::string text = phase == Phase::sync ? std::string() : make_text();
        run.mb = static_cast<double>(text.size()) / 1e6;
        if (phase == Phase::sync) {
            const auto synced = sync_made_text(sync_folder, make_text, run.mb);
            if (synced) std::tie(run.sync_added, run.sync_s) = *synced;
            run.ok = synced.has_value();
        } else if (phase == Phase::detect_import) {
            auto start = std::chrono::steady_clock::now();
            auto format = kv::import::detect_import_format(text);
            auto collection =
                format ? kv::import::import_text(*format, text) : kv::base::Result<kv::import::ImportedCollection>();
            run.detect_import_s = seconds_since(start);
            run.ok = format && collection;
            if (!run.ok) {
                std::fprintf(stderr, "detect/import: %s\n", (format ? collection.error() : format.error()).message.c_str());
            }
        } else {
            kv::model::RequestFileLock lock;
            auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_seconds();
            auto folder = kv::import::import_native_collection(lock, parent, text);
            auto dto = folder ? kv::model::load_collection_dto(*folder) : kv::base::Result<kv::model::CollectionDto>();
            run.end_to_end_s = seconds_since(start);
            run.end_to_end_cpu_s = cpu_seconds() - cpu_start;
            if (dto) {
                run.requests = dto->requests.size();
                run.ok = true;
                std::error_code ec;
                for (const auto& file : fs::recursive_directory_iterator(*folder, ec)) {
                    if (file.is_regular_file(ec)) run.written_mb += static_cast<double>(file.file_size(ec)) / 1e6;
                }
            } else {
                std::fprintf(stderr, "import: %s\n", (folder ? dto.error() : folder.error()).message.c_str());
            }
        }
        // The peak of the import, or of making the document (the YAML one) when that was higher.
        run.peak_mib = peak_rss_kib() / 1024;
        const ssize_t written = ::write(fds[1], &run, sizeof run);
        ::_exit(written == sizeof run ? 0 : 1);
    }
    ::close(fds[1]);
    Run run;
    if (::read(fds[0], &run, sizeof run) != sizeof run) run = Run{};
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return run;
}

Run run_once(const std::function<std::string()>& make_text, const fs::path& parent) {
    const Run first = run_phase(make_text, parent, Phase::detect_import);
    Run run = run_phase(make_text, parent, Phase::into_folder);
    run.detect_import_s = first.detect_import_s;
    run.import_text_peak_mib = first.peak_mib;
    run.ok = run.ok && first.ok;
    // An empty collection that keeps the document's address, as a sync finds one whose
    // operations were all deleted.
    const fs::path sync_folder = parent / "sync-target";
    std::error_code ec;
    fs::remove_all(sync_folder, ec);
    kv::model::RequestFileLock lock;
    kv::import::ImportedCollection empty;
    empty.name = "Sync target";
    if (!kv::import::write_imported_collection(lock, sync_folder, empty, "http://127.0.0.1/openapi.json")) return Run{};
    const Run fresh = run_phase(make_text, parent, Phase::sync, sync_folder);
    const Run again = run_phase(make_text, parent, Phase::sync, sync_folder);
    fs::remove_all(sync_folder, ec);
    run.sync_s = fresh.sync_s;
    run.sync_peak_mib = fresh.peak_mib;
    run.sync_added = fresh.sync_added;
    run.sync_again_s = again.sync_s;
    run.sync_again_peak_mib = again.peak_mib;
    run.ok = run.ok && fresh.ok && again.ok && fresh.sync_added == run.requests && again.sync_added == 0;
    return run;
}

template <class F>
std::string min_median_max(std::vector<Run> runs, F field, const char* format) {
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return field(a) < field(b); });
    return fmt::format(fmt::runtime(format), field(runs.front()), field(runs[runs.size() / 2]), field(runs.back()));
}

int run_count = 3;

bool time_document(const std::string& label, const std::function<std::string()>& make_text, const fs::path& parent) {
    std::vector<Run> runs;
    for (int i = 0; i < run_count; ++i) {
        Run run = run_once(make_text, parent);
        if (!run.ok) {
            std::fprintf(stderr, "%s: run failed\n", label.c_str());
            return false;
        }
        runs.push_back(run);
    }
    std::printf("%s: %.2f MB, %zu requests; %d runs, min / median / max\n", label.c_str(), runs[0].mb,
                runs[0].requests, run_count);
    std::printf("  detect + import_text       %s s\n",
                min_median_max(runs, [](const Run& r) { return r.detect_import_s; }, "{:.3f} / {:.3f} / {:.3f}").c_str());
    std::printf("  import_source, then load   %s s\n",
                min_median_max(runs, [](const Run& r) { return r.end_to_end_s; }, "{:.3f} / {:.3f} / {:.3f}").c_str());
    std::printf("  the same, CPU time         %s s\n",
                min_median_max(runs, [](const Run& r) { return r.end_to_end_cpu_s; }, "{:.3f} / {:.3f} / {:.3f}").c_str());
    std::printf("  peak memory, import_text   %s MiB\n",
                min_median_max(runs, [](const Run& r) { return r.import_text_peak_mib; }, "{} / {} / {}").c_str());
    std::printf("  peak memory, import_source %s MiB\n",
                min_median_max(runs, [](const Run& r) { return r.peak_mib; }, "{} / {} / {}").c_str());
    std::printf("  sync into empty collection %s s, %zu added\n",
                min_median_max(runs, [](const Run& r) { return r.sync_s; }, "{:.3f} / {:.3f} / {:.3f}").c_str(),
                runs[0].sync_added);
    std::printf("  peak memory, that sync     %s MiB\n",
                min_median_max(runs, [](const Run& r) { return r.sync_peak_mib; }, "{} / {} / {}").c_str());
    std::printf("  sync again, nothing added  %s s\n",
                min_median_max(runs, [](const Run& r) { return r.sync_again_s; }, "{:.3f} / {:.3f} / {:.3f}").c_str());
    std::printf("  peak memory, that sync     %s MiB\n",
                min_median_max(runs, [](const Run& r) { return r.sync_again_peak_mib; }, "{} / {} / {}").c_str());
    // An import may take about four times its document plus the collection it writes.
    std::printf("  collection written         %.1f MB; 4 x document + collection = %.0f MiB\n", runs[0].written_mb,
                (4 * runs[0].mb + runs[0].written_mb) * 1e6 / (1024.0 * 1024.0));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = fs::temp_directory_path() / ("kv-bench-import-openapi-" + std::to_string(::getpid()));
    fs::create_directories(parent);
    std::vector<std::string> files;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) run_count = std::max(1, std::atoi(argv[++i]));
        else files.push_back(arg);
    }
    bool ok = true;
    if (!files.empty()) {
        for (std::size_t i = 0; i < files.size() && ok; ++i) {
            const std::string file = files[i];
            ok = time_document(fs::path(file).filename().string(), [file] {
                auto text = kv::base::read_utf8_file(file);
                return text ? std::move(*text) : std::string();
            }, parent);
        }
    } else {
        // A document of the size and shape of a large public API (13 MB, 1,224 operations), one of
        // 11,000 operations, the YAML form of the first, documents of the sizes of the largest
        // public ones (47 MB, and 99 MB with 51,828 operations), and the YAML form of the last.
        const Shape large{"13 MB, 1,224 operations", 612, 612, 4400};
        const Shape many{"11,000 operations", 5'500, 300, 0};
        const Shape larger{"47 MB, 4,752 operations", 2'376, 2'376, 4400};
        const Shape largest{"99 MB, 51,828 operations", 25'914, 3'000, 4400};
        struct Row {
            std::string label;
            std::function<std::string()> make;
        };
        // The YAML forms are written once, by a process of their own, to files that each run
        // reads: a run's peak memory is then its import's and not that of making the YAML text.
        const auto yaml_file = [&](const Shape& shape, const char* name) {
            const fs::path file = parent / name;
            return [shape, file] {
                if (!fs::exists(file) && !write_yaml_form(shape, file)) return std::string();
                auto text = kv::base::read_utf8_file(file);
                return text ? std::move(*text) : std::string();
            };
        };
        const std::vector<Row> rows = {
            {fmt::format("JSON {}", large.label), [&] { return generate_json(large); }},
            {fmt::format("JSON {}", many.label), [&] { return generate_json(many); }},
            {fmt::format("YAML {}", large.label), yaml_file(large, "large.yaml")},
            {fmt::format("JSON {}", larger.label), [&] { return generate_json(larger); }},
            {fmt::format("JSON {}", largest.label), [&] { return generate_json(largest); }},
            {fmt::format("YAML {}", largest.label), yaml_file(largest, "largest.yaml")},
        };
        for (const Row& row : rows) {
            if (ok && row.label.find(only) != std::string::npos) ok = time_document(row.label, row.make, parent);
        }
    }
    std::error_code ec;
    fs::remove_all(parent, ec);
    return ok ? 0 : 1;
}

}  // namespace kv::bench::import_openapi
