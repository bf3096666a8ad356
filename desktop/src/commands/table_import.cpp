// Commands of import and export. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.
//
// The imports run their reading, importing and writing as file jobs of the runtime, so the io
// threads never touch the disk nor parse a large document; a new collection is then opened with
// its folder watcher.

#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "app/collection_watcher.hpp"
#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "commands/collection_reply.hpp"
#include "commands/command_spec.hpp"
#include "commands/file_job.hpp"
#include "commands/table_parts.hpp"
#include "import/collection_import.hpp"
#include "import/detect.hpp"
#include "model/collection_dto.hpp"
#include "model/model_json.hpp"

namespace kv::commands {

template <>
struct ReplyForm<std::vector<model::RequestEntryDto>> {
    static ReplyText write(std::vector<model::RequestEntryDto> entries) { return base::to_json_text(entries); }
};

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using model::CollectionDto;

namespace {

Task<Result<CollectionDto>> import_file(Context c, std::string source_path, std::string root) {
    auto work = [&]() -> Result<fs::path> {
        auto file = base::require_existing_file(source_path);
        if (!file) return fail(std::move(file.error()));
        auto parent = base::require_existing_dir(root);
        if (!parent) return fail(std::move(parent.error()));
        return import::import_chosen_file(c.state->request_file_lock, *parent, *file);
    };
    auto folder = co_await file_job(c, std::move(work));
    if (!folder) co_return fail(std::move(folder.error()));
    // A failure to open the new collection leaves it on disk.
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

Task<Result<CollectionDto>> import_source(Context c, std::string source, std::string root) {
    auto work = [&]() -> Result<fs::path> {
        auto parent = base::require_existing_dir(root);
        if (!parent) return fail(std::move(parent.error()));
        return import::import_native_collection(c.state->request_file_lock, *parent, source);
    };
    auto folder = co_await file_job(c, std::move(work));
    if (!folder) co_return fail(std::move(folder.error()));
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

// A pasted cURL command or .bru request as entries for the editor; nothing is written.
Task<Result<std::vector<model::RequestEntryDto>>> request_import(Context c, std::string source) {
    auto work = [&]() -> Result<std::vector<model::RequestEntryDto>> {
        auto format = import::detect_import_format(source);
        if (!format) return fail(std::move(format.error()));
        if (*format != import::ImportFormat::curl && *format != import::ImportFormat::bruno_request) {
            return fail(base::app_error_new("import_error",
                                            "paste a cURL command or a Bruno .bru request to add a request; "
                                            "collections are imported with Import as collection"));
        }
        auto imported = import::import_text(*format, source);
        if (!imported) return fail(std::move(imported.error()));
        std::vector<model::RequestEntryDto> entries;
        entries.reserve(imported->requests.size());
        for (auto& entry : imported->requests) {
            entries.push_back(model::RequestEntryDto{base::to_forward_slashes(entry.path), std::move(entry.request)});
        }
        return entries;
    };
    co_return co_await file_job(c, std::move(work));
}

}  // namespace

void add_import_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("workspace_import", S, args(text("sourcePath"))),
        not_built("workspace_export", S, args(text("root"), text("destination"))),
        not_built("collection_export", none, args(text("root"), text("destination"))),
        not_built("collection_export_docs", none, args(text("root"), text("destination"), text("format"))),
        not_built("collection_sync_openapi", none, args(text("root"))),
        command("request_import", none, args(text("source")), &request_import),
        command("import_file", HS, args(text("sourcePath"), text("root")), &import_file),
        command("import_source", HS, args(text("source"), text("root")), &import_source),
        not_built("import_url", HS, args(text("url"), text("root"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
