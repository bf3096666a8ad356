#pragma once
// The application's own export files: a whole collection ("kelvanore.collection") or every
// collection of a workspace folder ("kelvanore.workspace"), version 1, JSON in the two-space
// form without a final line break. Building them from disk, their readers, the check of an export
// destination, the atomic write of an export file, and writing an export back as new folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "import/imported_collection.hpp"
#include "model/collection_dto.hpp"
#include "model/collection_meta.hpp"
#include "model/request_file_lock.hpp"

namespace kv::import {

inline constexpr std::string_view collection_export_format = "kelvanore.collection";
inline constexpr std::string_view workspace_export_format = "kelvanore.workspace";

struct NativeCollectionExport {
    std::string format;
    std::uint16_t version = 0;
    model::CollectionMeta meta;
    std::vector<model::RequestEntryDto> requests;  // paths with "/" separators
    std::vector<model::Environment> environments;
};

struct NativeWorkspaceExport {
    std::string format;
    std::uint16_t version = 0;
    std::string name;
    std::vector<NativeCollectionExport> collections;
};

// ---- readers -------------------------------------------------------------------------------
// Shapes only: neither the format nor the version is judged here. An object is read by key
// (members in byte order, the first missing key named in declared order), an array by position;
// the bodies inside keep the order of their members. The value is the whole parsed file, so a
// key given twice in the text counts with its last value.
std::expected<NativeCollectionExport, std::string> native_collection_export_from_value(const nlohmann::ordered_json& value);
std::expected<NativeWorkspaceExport, std::string> native_workspace_export_from_value(const nlohmann::ordered_json& value);

// ---- export --------------------------------------------------------------------------------

// The collection folder as an export record: format, version 1, the loaded meta, the requests in
// path order with "/" paths, the environments in name order. Errors of loading as they are.
base::Result<NativeCollectionExport> build_collection_export(const std::filesystem::path& root);

// Every collection folder directly in `root` (path order) under `name`; the first collection
// that fails gives "export_error" "cannot export collection {folder}" with "{message}: {detail}".
base::Result<NativeWorkspaceExport> build_workspace_export(const std::filesystem::path& root, std::string name);

// The file texts: two-space JSON, no final line break; the writer's message on failure, or
// "recursion limit exceeded" for a text nested deeper than an export file may be read back.
std::expected<std::string, std::string> serialize_collection_export(const NativeCollectionExport& record);
std::expected<std::string, std::string> serialize_workspace_export(const NativeWorkspaceExport& record);

// The file an export command writes: the text trimmed of white space, absolute, with a last part
// that names a file (read part by part: empty and "." parts say nothing, ".." or the root alone is
// no file name), inside an existing folder that is no collection folder and lies in none, nor in
// an import's staging folder, its links followed (model::check_new_collection_parent, the check
// of an import's target): a file there would be read as one of the collection's files. Returns
// the canonical folder joined with the name.
base::Result<std::filesystem::path> validate_export_destination(std::string_view destination);

// Writes an export file whole: a temporary file beside it, then a rename, so a failed write
// leaves an existing file as it was, and a link at the destination is replaced, not followed. The
// folder is checked again as validate_export_destination checks it, at the write. "io_error" for
// the destination on failure.
base::Status write_export_file(const std::filesystem::path& destination, std::string_view text);

// The workspace name for an export of `root` (canonical): the first configured workspace whose
// root is the same path, else the root's last part, else "workspace".
struct WorkspaceNameEntry {
    std::string name;
    std::string root;
};
std::string workspace_export_name(const std::filesystem::path& root, const std::vector<WorkspaceNameEntry>& workspaces);

// ---- import --------------------------------------------------------------------------------

// Writes an export's meta, requests and environments into `folder` (created when missing).
// Request paths read "\" as "/". Two entries naming one file ("a/b.yaml", "a\b.yaml",
// "a/./b.yaml") fail with "import_error" "duplicate request path '{}'" (the later one as written);
// an entry more than 32 folders deep with "path_too_deep". Other rules are those of
// save_request_unchecked. The first failure is returned; nothing is undone here. `mode` as for
// write_imported_collection: staged, into a staging folder, collection.yaml checked first and
// written last.
base::Status write_native_collection(model::RequestFileLock& lock, const std::filesystem::path& folder,
                                     const NativeCollectionExport& record, ImportWrite mode = ImportWrite::in_place);

// The native branch of a collection import: reads the value as an export ("import_error"
// "invalid Kelvanore collection export" with the reader's message), accepts version 1 only, and
// writes the export whole into a staging folder in `parent` that is then renamed to a unique
// name made from the meta name ("imported-collection" by default): the collection appears
// complete or not at all. `openapi_url`, when given, replaces the meta's address in the one
// write of collection.yaml.
base::Result<std::filesystem::path> import_native_collection_value(model::RequestFileLock& lock,
                                                                   const std::filesystem::path& parent,
                                                                   const nlohmann::ordered_json& value,
                                                                   const std::optional<std::string>& openapi_url);

// A workspace export file's text as its record: "invalid Kelvanore workspace export" (parser's or
// reader's message), "not a Kelvanore workspace export (use Import collection file for
// collections)", "unsupported Kelvanore export version {}".
base::Result<NativeWorkspaceExport> import_native_workspace(std::string_view text);

// A new workspace folder in `collections_root` named after the export ("imported-workspace" by
// default) with one new collection folder per exported collection, made whole in a staging
// folder and renamed into place: it appears complete or not at all, and at the first failure
// nothing of it stays. Returns the new folder.
base::Result<std::filesystem::path> write_workspace_export(model::RequestFileLock& lock,
                                                           const std::filesystem::path& collections_root,
                                                           const NativeWorkspaceExport& record);

}  // namespace kv::import
