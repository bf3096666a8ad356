/*
 * Turns a collection folder, or a workspace of several, into one versioned JSON document and back
 * into files. On the way out the folders are loaded into a record, the record is serialized, and
 * the text goes to a destination that validate_export_destination should have resolved first,
 * since write_export_file repeats only one of its checks. On the way in a parsed value is read
 * into the same record, its version is compared, and the files are built in a staging folder that
 * is published once complete. A workspace import takes two calls: import_native_workspace only
 * reads, write_workspace_export writes.
 */
#include "import/native_export.hpp"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/json_read.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "model/collection.hpp"
#include "model/collection_dto_json.hpp"
#include "model/environment_files.hpp"
#include "model/file_limits.hpp"
#include "model/model_json.hpp"
#include "model/naming.hpp"
#include "model/request_files.hpp"
#include "import/yaml_json.hpp"

// Every key is required and always written, in this order.
template <>
struct kv::base::Record<kv::import::NativeCollectionExport> {
    using R = kv::import::NativeCollectionExport;
    static constexpr std::string_view name = "NativeCollectionExport";
    static constexpr auto fields = std::make_tuple(
        required_field("format", &R::format),
        required_field("version", &R::version),
        required_field("meta", &R::meta),
        required_field("requests", &R::requests),
        required_field("environments", &R::environments));
};

// The entries of "collections" go through the record above, so each carries its own format and
// version and has the shape of a single collection export. Both specializations must stay ahead of
// the first code that reads or writes these types.
template <>
struct kv::base::Record<kv::import::NativeWorkspaceExport> {
    using R = kv::import::NativeWorkspaceExport;
    static constexpr std::string_view name = "NativeWorkspaceExport";
    static constexpr auto fields = std::make_tuple(
        required_field("format", &R::format),
        required_field("version", &R::version),
        required_field("name", &R::name),
        required_field("collections", &R::collections));
};

namespace kv::import {

namespace fs = std::filesystem;
using base::fail;

// Neither format nor version is compared here; import_native_collection_value compares the version
// once the record is read.
std::expected<NativeCollectionExport, std::string> native_collection_export_from_value(const nlohmann::ordered_json& value) {
    return base::read_json<NativeCollectionExport>(value);
}

std::expected<NativeWorkspaceExport, std::string> native_workspace_export_from_value(const nlohmann::ordered_json& value) {
    return base::read_json<NativeWorkspaceExport>(value);
}

// ---- export --------------------------------------------------------------------------------

base::Result<NativeCollectionExport> build_collection_export(const fs::path& root) {
    auto collection = model::load_collection(root);
    if (!collection) return fail(std::move(collection.error()));
    NativeCollectionExport record;
    record.format = std::string(collection_export_format);
    // The imports below accept version 1 and no other, so this number and their checks have to
    // change together.
    record.version = 1;
    record.meta = std::move(collection->meta);
    record.requests.reserve(collection->requests.size());
    for (model::RequestEntry& entry : collection->requests) {
        // The loaded collection is local and not needed again, so its parts are moved into the
        // record instead of copied.
        record.requests.push_back(model::request_entry_to_dto(std::move(entry)));
    }
    record.environments = std::move(collection->environments);
    return record;
}

// All or nothing: the first collection that fails to load ends the export, so a workspace file
// never silently lacks one.
base::Result<NativeWorkspaceExport> build_workspace_export(const fs::path& root, std::string name) {
    auto folders = model::list_collection_folders(root);
    if (!folders) return fail(std::move(folders.error()));
    NativeWorkspaceExport record;
    record.format = std::string(workspace_export_format);
    record.version = 1;
    record.name = std::move(name);
    record.collections.reserve(folders->size());
    for (const fs::path& folder : *folders) {
        auto collection = build_collection_export(folder);
        if (!collection) {
            const base::AppError& e = collection.error();
            return fail(base::app_error_from_parts(
                "export_error", fmt::format("cannot export collection {}", base::path_display(folder)),
                fmt::format("{}: {}", e.message, e.detail.value_or(""))));
        }
        record.collections.push_back(std::move(*collection));
    }
    return record;
}

namespace {

// Whether a JSON text nests arrays and objects deeper than our JSON reader accepts. A request
// body may nest as deep as its YAML file allows, which, inside an export's own levels, can be
// deeper than an export file may be read back.
bool nests_too_deep(std::string_view text) {
    // Brackets within strings must not count, hence the two flags. In "a\"[" the backslash marks
    // the next quote as escaped, so the string goes on, the bracket is skipped and only the last
    // quote closes it. The scan relies on well-formed JSON, which it gets from the writer.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before comparing, so exactly json_max_depth open levels pass and one more is
            // refused.
            if (++depth > base::json_max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The pretty text of an export, refused when it could not be imported again.
template <class R>
std::expected<std::string, std::string> export_text(const R& record) {
    auto text = base::to_json_text(record, base::JsonStyle::pretty);
    // A failed write has no text to scan and keeps its own error.
    if (text && nests_too_deep(*text)) return std::unexpected(base::msg_recursion_limit());
    return text;
}

}  // namespace

std::expected<std::string, std::string> serialize_collection_export(const NativeCollectionExport& record) {
    return export_text(record);
}

std::expected<std::string, std::string> serialize_workspace_export(const NativeWorkspaceExport& record) {
    return export_text(record);
}

// Gives the canonical folder joined with the file name as typed. Only the folder has to exist; the
// file is neither looked up nor resolved.
base::Result<fs::path> validate_export_destination(std::string_view destination) {
    const std::string text(base::trim_unicode_space(destination));
    const fs::path path(text);
    if (!path.is_absolute()) return fail(base::app_error_new("invalid_path", "export destination must be absolute"));
    // Part by part: empty and "." parts name nothing; the last remaining part is the file.
    std::vector<fs::path> parts;
    for (const fs::path& part : path) {
        // "/tmp/./out/a.json" leaves "/", "tmp", "out" and "a.json", so the folder is "/tmp/out".
        // With a trailing slash, "/tmp/out/" ends in an empty part, which makes "out" the file
        // name.
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    // A path of nothing but its root has no file name, and a final ".." names a folder.
    if (parts.empty() || parts.back() == ".." || parts.back() == path.root_path()) {
        return fail(base::app_error_new("invalid_path", "export file name is required"));
    }
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    if (parent.empty()) return fail(base::app_error_new("invalid_path", "export folder is required"));
    // The system calls stop at a NUL byte, so such a path would name another file.
    if (base::has_nul(text)) return fail(base::io_error_for_path(parent, std::make_error_code(std::errc::invalid_argument)));
    std::error_code ec;
    // Resolves links and ".." parts and fails for a folder that does not exist. It succeeds for an
    // ordinary file, which is why the directory check follows.
    const fs::path canonical = fs::canonical(parent, ec);
    if (ec) return fail(base::io_error_for_path(parent, ec));
    if (!fs::is_directory(canonical, ec)) {
        return fail(base::app_error_new("invalid_path", "export folder does not exist"));
    }
    // Asked about the resolved folder, so a link that leads elsewhere is judged by where it really
    // points.
    if (auto refused = model::check_new_collection_parent(canonical); !refused) return fail(std::move(refused.error()));
    return canonical / parts.back();
}

base::Status write_export_file(const fs::path& destination, std::string_view text) {
    // Asked again at the write: a folder may have become a collection while the export was built.
    if (auto refused = model::check_new_collection_parent(destination.parent_path()); !refused) return refused;
    if (std::error_code ec = base::write_file_atomically(destination, text)) {
        return fail(base::io_error_for_path(destination, ec));
    }
    return {};
}

// Paths are compared part by part as written, without resolving links. With no match the last part
// of the root serves: "/srv/api" gives "api", while "/srv/api/" has an empty last part and gives
// "workspace".
std::string workspace_export_name(const fs::path& root, const std::vector<WorkspaceNameEntry>& workspaces) {
    for (const WorkspaceNameEntry& workspace : workspaces) {
        if (fs::path(workspace.root) == root) return workspace.name;
    }
    const fs::path last = root.filename();
    if (last.empty()) return "workspace";
    return base::path_display(last);
}

// ---- import --------------------------------------------------------------------------------

namespace {

// An entry path as the file it names, for comparison: "\" read as "/", empty and "." parts left
// out (a leading "/" kept, so an absolute path still meets the path rules of the save).
struct EntryFile {
    // `key` is what two entries are compared by; `folders` counts the parts before the file name,
    // for the depth limit.
    std::string key;
    std::size_t folders = 0;
};

// "a\.\b//c.yaml" gives the key "a/b/c.yaml" and 2 folders. A ".." is kept like any other part.
// With a leading separator the key starts as "/" and the first part follows directly, so "/a/b"
// stays distinct from "a/b".
EntryFile entry_file(std::string_view path) {
    EntryFile out;
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) out.key = "/";
    std::size_t parts = 0;
    std::size_t start = 0;
    // The bound includes the size itself: a path ending in a separator gets one more round with an
    // empty part, which is skipped, and then `start` passes the end.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (parts > 0) out.key += '/';
            out.key.append(part);
            ++parts;
        }
        start = end + 1;
    }
    // Without the guard a path with no parts would wrap the unsigned count round to a huge number
    // of folders.
    out.folders = parts > 0 ? parts - 1 : 0;
    return out;
}

// Fills `folder` in one of two ways: staged, with plain writes that do not use `lock`, or through
// the ordinary save functions with collection.yaml first. `meta` is passed apart from the record
// so that an import can change it without copying all the requests. The first failure ends the
// work, and files already written are not removed here.
base::Status write_native_contents(model::RequestFileLock& lock, const fs::path& folder,
                                   const model::CollectionMeta& meta, const NativeCollectionExport& record,
                                   ImportWrite mode) {
    const bool staged = mode == ImportWrite::staged;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(base::io_error_for_path(folder, ec));
    // Staged, collection.yaml is checked first and written last, so that the folder is no
    // collection before everything else is in it.
    std::string meta_text;
    if (staged) {
        auto text = model::collection_meta_text(folder, meta);
        if (!text) return fail(std::move(text.error()));
        meta_text = std::move(*text);
    } else if (auto saved = model::save_collection_meta(folder, meta); !saved) {
        return saved;
    }
    std::set<std::string, std::less<>> seen;
    for (const model::RequestEntryDto& entry : record.requests) {
        const EntryFile file = entry_file(entry.path);
        // Compared by key and not by the raw text: "a/b.yaml" and "a\.\b.yaml" name the same file,
        // and the second would otherwise be aimed at the file just written for the first. Letter
        // case counts as a difference.
        if (!seen.insert(file.key).second) {
            return fail(base::app_error_from_string("import_error",
                                                    fmt::format("duplicate request path '{}'", entry.path)));
        }
        // Exactly max_request_depth folders are still accepted.
        if (file.folders > static_cast<std::size_t>(model::max_request_depth)) {
            return fail(model::path_too_deep(entry.path));
        }
        std::string path = entry.path;
        // Where "\" is an ordinary character in file names, "a\b.yaml" would otherwise become one
        // oddly named file instead of b.yaml in folder a. The error messages above keep the path
        // as the export has it.
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        auto saved = staged ? model::write_staged_request_file(folder, fs::path(std::move(path)), entry.request)
                            : model::save_request_unchecked(lock, folder, fs::path(std::move(path)), entry.request);
        if (!saved) return saved;
    }
    for (const model::Environment& environment : record.environments) {
        auto saved = staged ? model::write_staged_environment_file(folder, environment)
                            : model::save_environment_new(folder, environment);
        if (!saved) return saved;
    }
    if (staged) {
        const fs::path meta_path = folder / "collection.yaml";
        // This file is written directly through the base layer, so the size limit for model files
        // is applied here, just before the write.
        if (auto refused = model::refuse_oversized_model_file(meta_path, meta_text); !refused) return refused;
        if (auto error = base::write_unflushed_new_file(meta_path, meta_text)) {
            return fail(base::io_error_for_path(meta_path, error));
        }
    }
    return {};
}

base::AppError unsupported_version(std::uint16_t version) {
    return base::app_error_from_string("import_error", fmt::format("unsupported Kelvanore export version {}", version));
}

}  // namespace

base::Status write_native_collection(model::RequestFileLock& lock, const fs::path& folder,
                                     const NativeCollectionExport& record, ImportWrite mode) {
    return write_native_contents(lock, folder, record.meta, record, mode);
}

// `parent` receives a new folder named after the collection; the result is that folder. Nothing is
// created until the value has been read and its version accepted.
base::Result<fs::path> import_native_collection_value(model::RequestFileLock& lock, const fs::path& parent,
                                                      const nlohmann::ordered_json& value,
                                                      const std::optional<std::string>& openapi_url) {
    auto record = native_collection_export_from_value(value);
    if (!record) {
        return fail(base::app_error_with_detail("import_error", "invalid Kelvanore collection export",
                                                std::move(record.error())));
    }
    if (record->version != 1) return fail(unsupported_version(record->version));
    return model::publish_staged_folder(parent, record->meta.name, "imported-collection", [&](const fs::path& staging) {
        // Without an `openapi_url` the record's own meta is used, including any URL in it. A given
        // one replaces it in a copy of the meta, and the record stays as it was read.
        if (!openapi_url) return write_native_contents(lock, staging, record->meta, *record, ImportWrite::staged);
        model::CollectionMeta meta = record->meta;
        meta.openapi_url = openapi_url;
        return write_native_contents(lock, staging, meta, *record, ImportWrite::staged);
    });
}

base::Result<NativeWorkspaceExport> import_native_workspace(std::string_view text) {
    constexpr std::string_view invalid = "invalid Kelvanore workspace export";
    // Read in the order of the text, so that the bodies keep the order their members were exported in.
    auto value = ordered_json_from_text(text);
    if (!value) return fail(base::app_error_with_detail("import_error", invalid, std::move(value.error())));
    // The format is looked at before the full read, so that a collection export, or any other
    // JSON, gets the hint below instead of a complaint about a missing key.
    bool workspace = false;
    if (value->is_object()) {
        auto format = value->find("format");
        workspace = format != value->end() && format->is_string() &&
                    format->get_ref<const std::string&>() == workspace_export_format;
    }
    if (!workspace) {
        return fail(base::app_error_new("import_error",
                                        "not a Kelvanore workspace export (use Import collection file for collections)"));
    }
    auto record = native_workspace_export_from_value(*value);
    if (!record) return fail(base::app_error_with_detail("import_error", invalid, std::move(record.error())));
    // Compared only after the record was read, so a document of another version that lacks a
    // required key is reported as invalid rather than unsupported.
    if (record->version != 1) return fail(unsupported_version(record->version));
    return std::move(*record);
}

base::Result<fs::path> write_workspace_export(model::RequestFileLock& lock, const fs::path& collections_root,
                                              const NativeWorkspaceExport& record) {
    // The whole workspace is made in one staging folder and renamed into place once every
    // collection in it is complete.
    return model::publish_staged_folder(collections_root, record.name, "imported-workspace", [&](const fs::path& staging) {
        for (const NativeCollectionExport& collection : record.collections) {
            // Collections in a workspace may share a name, so each gets a folder of its own, and
            // the write goes to the path returned, not to one built from the name.
            auto folder = model::create_unique_folder(staging, collection.meta.name, "imported-collection");
            // The return type of the lambda is deduced, so each return has to be exactly
            // base::Status; that is why the error is built in place here.
            if (!folder) return base::Status(std::unexpect, std::move(folder.error()));
            if (auto written = write_native_collection(lock, *folder, collection, ImportWrite::staged); !written) {
                return written;
            }
        }
        return base::Status();
    });
}

}  // namespace kv::import
