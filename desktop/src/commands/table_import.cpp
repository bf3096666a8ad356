// Commands of import and export. One entry per command: name, what it uses, the arguments in
// reading order, and the body.
//
// The imports and exports run their reading, importing and writing as file jobs of the runtime,
// so the io threads never touch the disk nor parse or build a large document; downloads wait on
// the runtime between two jobs. A new collection is then opened with its folder watcher.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/collection_watcher.hpp"
#include "app/import_targets.hpp"
#include "app/settings_edit.hpp"
#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "base/text_file.hpp"
#include "commands/collection_reply.hpp"
#include "commands/command_spec.hpp"
#include "commands/file_job.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"
#include "http/download.hpp"
#include "import/collection_import.hpp"
#include "import/detect.hpp"
#include "import/docs_export.hpp"
#include "import/markdown_docs.hpp"
#include "import/native_export.hpp"
#include "import/openapi_export.hpp"
#include "import/openapi_sync.hpp"
#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/model_json.hpp"
#include "model/naming.hpp"
#include "model/request_files.hpp"
#include "settings/settings_json.hpp"

template <>
struct kv::base::Record<kv::import::ExportResultDto> {
    using R = kv::import::ExportResultDto;
    static constexpr std::string_view name = "ExportResultDto";
    static constexpr auto fields = std::make_tuple(
        required_field("path", &R::path),
        required_field("warnings", &R::warnings));
};

namespace kv::commands {

template <>
struct ReplyForm<std::vector<model::RequestEntryDto>> {
    static ReplyText write(std::vector<model::RequestEntryDto> entries) { return base::to_json_text(entries); }
};


template <>
struct ReplyForm<model::OpenApiSyncDto> {
    static ReplyText write(const model::OpenApiSyncDto& dto) { return base::to_json_text(dto); }
};

template <>
struct ReplyForm<import::ExportResultDto> {
    static ReplyText write(const import::ExportResultDto& dto) { return base::to_json_text(dto); }
};

namespace {
// The file an export command wrote, replied as a JSON string.
struct ExportedPath {
    std::string text;
};
}  // namespace

template <>
struct ReplyForm<ExportedPath> {
    static ReplyText write(const ExportedPath& path) { return base::to_json_text(path.text); }
};

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using model::CollectionDto;

namespace {

// Records the folder an import is about to stage in, so that a start-up sweeps what an import
// cut short left there. Run on the file pool.
void record_target(const Context& c, const fs::path& parent) {
    if (auto data = c.app->app_data_dir()) app::record_import_target(*data / "import-targets", parent);
}

Task<Result<CollectionDto>> import_file(Context c, std::string source_path, std::string root) {
    auto work = [&]() -> Result<fs::path> {
        auto file = base::require_existing_file(source_path);
        if (!file) return fail(std::move(file.error()));
        auto parent = base::require_existing_dir(root);
        if (!parent) return fail(std::move(parent.error()));
        if (auto refused = model::check_new_collection_parent(*parent); !refused) return fail(std::move(refused.error()));
        record_target(c, *parent);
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
        if (auto refused = model::check_new_collection_parent(*parent); !refused) return fail(std::move(refused.error()));
        record_target(c, *parent);
        return import::import_native_collection(c.state->request_file_lock, *parent, source);
    };
    auto folder = co_await file_job(c, std::move(work));
    if (!folder) co_return fail(std::move(folder.error()));
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

// A pasted cURL command or .bru request as entries for the editor; nothing is written.
Task<Result<std::vector<model::RequestEntryDto>>> request_import(Context c, std::string source) {
    auto work = [&]() -> Result<std::vector<model::RequestEntryDto>> {
        import::ImportSource read = import::read_import_source(source);
        auto format = import::detect_source_format(read);
        if (!format) return fail(std::move(format.error()));
        if (*format != import::ImportFormat::curl && *format != import::ImportFormat::bruno_request) {
            return fail(base::app_error_new("import_error",
                                            "paste a cURL command or a Bruno .bru request to add a request; "
                                            "collections are imported with Import as collection"));
        }
        auto imported = import::import_source_document(*format, read);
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

// The serialized export written to `destination` in one atomic write.
Result<ExportedPath> write_export(const fs::path& destination, std::expected<std::string, std::string> text,
                                  std::string_view serialize_message) {
    if (!text) return fail(base::app_error_with_detail("export_error", serialize_message, std::move(text.error())));
    if (auto written = import::write_export_file(destination, *text); !written) return fail(std::move(written.error()));
    return ExportedPath{base::path_display(destination)};
}

Task<Result<ExportedPath>> collection_export(Context c, std::string root, std::string destination) {
    auto work = [&]() -> Result<ExportedPath> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        auto target = import::validate_export_destination(destination);
        if (!target) return fail(std::move(target.error()));
        auto record = import::build_collection_export(*folder);
        if (!record) return fail(std::move(record.error()));
        return write_export(*target, import::serialize_collection_export(*record), "cannot serialize collection export");
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<ExportedPath>> workspace_export(Context c, std::string root, std::string destination) {
    auto work = [&]() -> Result<ExportedPath> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        auto target = import::validate_export_destination(destination);
        if (!target) return fail(std::move(target.error()));
        std::vector<import::WorkspaceNameEntry> workspaces;
        {
            // Held only to copy the workspaces; everything below runs without it.
            auto settings = c.state->settings->lock();
            for (const settings::WorkspaceConfig& w : settings->workspaces) workspaces.push_back({w.name, w.root});
        }
        auto record = import::build_workspace_export(*folder, import::workspace_export_name(*folder, workspaces));
        if (!record) return fail(std::move(record.error()));
        return write_export(*target, import::serialize_workspace_export(*record), "cannot serialize workspace export");
    };
    co_return co_await file_job(c, std::move(work));
}

// Reads and checks the export file, then writes the whole new workspace folder in the collections
// folder; the settings change only once that folder is complete, and it always lies in the
// collections folder of the reply.
Task<Result<settings::AppSettings>> workspace_import(Context c, std::string source_path) {
    auto read = [&]() -> Result<import::NativeWorkspaceExport> {
        auto file = base::require_existing_file(source_path);
        if (!file) return fail(std::move(file.error()));
        auto text = base::read_utf8_file(*file);
        if (!text) return fail(base::io_error_for_path(*file, text.error()));
        return import::import_native_workspace(*text);
    };
    auto record = co_await file_job(c, std::move(read));
    if (!record) co_return fail(std::move(record.error()));
    auto make = [&c, &record](const fs::path& parent) {
        return import::write_workspace_export(c.state->request_file_lock, parent, *record);
    };
    auto add = [&record](settings::AppSettings& settings, std::string root) {
        settings.workspaces.push_back(settings::WorkspaceConfig{record->name, root, std::nullopt});
        settings.active_workspace_root = std::move(root);
    };
    co_return co_await app::add_workspace_in_collections_root(*c.runtime, *c.state, std::move(make), std::move(add));
}

Task<Result<import::ExportResultDto>> collection_export_docs(Context c, std::string root, std::string destination,
                                                             std::string format) {
    auto work = [&]() -> Result<import::ExportResultDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        auto target = import::validate_export_destination(destination);
        if (!target) return fail(std::move(target.error()));
        auto collection = model::load_collection(*folder);
        if (!collection) return fail(std::move(collection.error()));
        import::ExportResultDto reply;
        std::string text;
        if (format == "openapi") {
            auto document = import::export_openapi(*collection);
            if (!document) return fail(std::move(document.error()));
            text = std::move(document->text);
            reply.warnings = std::move(document->warnings);
        } else if (format == "markdown") {
            text = import::export_markdown_docs(*collection);
        } else {
            return fail(base::app_error_from_string("export_error", fmt::format("unknown export format '{}'", format)));
        }
        if (auto written = import::write_export_file(*target, text); !written) return fail(std::move(written.error()));
        reply.path = base::path_display(*target);
        return reply;
    };
    co_return co_await file_job(c, std::move(work));
}

// Downloads the document and imports it like a pasted text; an OpenAPI or Swagger document keeps
// its address in the first write of the new collection.yaml, so that it can be synced again.
Task<Result<CollectionDto>> import_url(Context c, std::string url, std::string root) {
    auto check = [&]() -> Result<fs::path> {
        auto parent = base::require_existing_dir(root);
        if (!parent) return parent;
        if (auto refused = model::check_new_collection_parent(*parent); !refused) return fail(std::move(refused.error()));
        record_target(c, *parent);
        return parent;
    };
    auto parent = co_await file_job(c, std::move(check));
    if (!parent) co_return fail(std::move(parent.error()));
    auto download = http::fetch_url_text(*c.runtime, url);
    base::Result<std::string> text = co_await std::move(download);
    if (!text) co_return fail(std::move(text.error()));
    auto work = [&]() -> Result<fs::path> {
        return import::import_downloaded_collection(c.state->request_file_lock, *parent, *text, url);
    };
    auto folder = co_await file_job(c, std::move(work));
    if (!folder) co_return fail(std::move(folder.error()));
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

// Adds the operations of the document at the collection's openapi_url that the collection does
// not have yet; existing requests stay as they are. Only the routes and paths of the collection
// are held through the download; each added request is saved as the document is converted.
Task<Result<model::OpenApiSyncDto>> collection_sync_openapi(Context c, std::string root) {
    auto load = [&]() -> Result<import::OpenApiSyncTarget> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        return import::load_openapi_sync_target(*folder);
    };
    auto target = co_await file_job(c, std::move(load));
    if (!target) co_return fail(std::move(target.error()));
    auto download = http::fetch_url_text(*c.runtime, target->openapi_url);
    base::Result<std::string> text = co_await std::move(download);
    if (!text) co_return fail(std::move(text.error()));
    auto work = [&]() -> Result<model::OpenApiSyncDto> {
        model::OpenApiSyncDto reply;
        auto added = import::save_openapi_sync(c.state->request_file_lock, *target, std::move(*text));
        if (!added) return fail(std::move(added.error()));
        reply.added = std::move(*added);
        auto collection = model::load_collection_dto(target->folder);
        if (!collection) return fail(std::move(collection.error()));
        reply.collection = std::move(*collection);
        return reply;
    };
    co_return co_await file_job(c, std::move(work));
}

}  // namespace

void add_import_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("workspace_import", S, args(text("sourcePath")), &workspace_import),
        command("workspace_export", S, args(text("root"), text("destination")), &workspace_export),
        command("collection_export", none, args(text("root"), text("destination")), &collection_export),
        command("collection_export_docs", none, args(text("root"), text("destination"), text("format")),
                &collection_export_docs),
        command("collection_sync_openapi", S, args(text("root")), &collection_sync_openapi),
        command("request_import", none, args(text("source")), &request_import),
        command("import_file", HS, args(text("sourcePath"), text("root")), &import_file),
        command("import_source", HS, args(text("source"), text("root")), &import_source),
        command("import_url", HS, args(text("url"), text("root")), &import_url),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
