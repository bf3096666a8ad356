#pragma once
// The record every foreign importer returns, its writer, and the small helpers the importers
// share: free request file paths within one import, the body of a GraphQL request and the method
// of a request read from foreign text.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/value.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "model/request_file_lock.hpp"

namespace kv::import {

// One imported request and its file path relative to the new collection folder ("/"-separated
// folder parts from the importer, file name from unique_request_path).
struct ImportedRequest {
    std::filesystem::path path;
    model::Request request;

    bool operator==(const ImportedRequest&) const = default;
};

// What an importer hands to the writer. What the importer could not carry over is told in the
// notes of the request concerned (or of the collection), one line per warning; there is no
// separate warning list.
struct ImportedCollection {
    std::string name;
    std::string notes;
    model::VariableMap variables;
    std::optional<model::Auth> auth;
    model::Script script;
    std::vector<ImportedRequest> requests;  // in the order the source lists them
    std::vector<model::Environment> environments;

    bool operator==(const ImportedCollection&) const = default;
};

// Request paths already used in one import, compared part by part ("a//b.yaml" is "a/b.yaml").
struct PathPartsOrder {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
// Also remembers, for each first candidate that unique_request_path was given, the number it is to
// try next, so that many requests of one name take a path each in one step, not one step for each
// number already taken.
// Also keeps the folders that unique_request_path flattened, for note_flattened_folders.
struct UsedPaths : std::set<std::filesystem::path, PathPartsOrder> {
    std::map<std::filesystem::path, unsigned, PathPartsOrder> next_number;
    // Each folder one level below the deepest a collection holds that had requests in or below
    // it, as its whole path, once, in the order first met.
    std::vector<std::string> flattened;
    std::set<std::string, std::less<>> flattened_seen;
};

// Request files of a collection lie at most this many folders deep; deeper ones never load.
inline constexpr std::size_t max_import_folder_depth = 32;

// How write_imported_collection writes: into the collection's own folder, each file through
// save_request; or into a staging folder that is renamed into place once it is whole, each file
// written new without a flush (the caller flushes once), collection.yaml last so that the folder
// is no collection before its requests are in it.
enum class ImportWrite { in_place, staged };

// Writes the collection into `folder` (created with its parents when missing): collection.yaml
// (without a name check: an empty name is written as it is; `openapi_url` as the address the
// document came from), then the requests in order through save_request under `lock`, then the
// environments. The first failure is returned; what was written stays (the caller removes the
// folder).
base::Status write_imported_collection(model::RequestFileLock& lock, const std::filesystem::path& folder,
                                       const ImportedCollection& collection,
                                       const std::optional<std::string>& openapi_url = std::nullopt,
                                       ImportWrite mode = ImportWrite::in_place);

// "{stem}.yaml", or "{stem}-{n}.yaml" with a number, joined under `folder` when it is not empty.
std::filesystem::path request_file_candidate(std::string_view stem, std::string_view folder, std::optional<unsigned> n);

// A request path new to `used` (and added to it): the file named after import_file_stem(name)
// inside `folder` ("/"-separated, may be empty), numbered "-2", "-3", ... while taken. Only the
// first 32 parts of the folder are kept, so that the collection written always opens again; the
// folder below them is kept in `used` as flattened.
std::filesystem::path unique_request_path(UsedPaths& used, std::string_view folder, std::string_view name);

// Appends to `notes` one line for each folder that unique_request_path flattened into the one
// above it: "Folders nested deeper than 32 levels were flattened: the requests of '{}' and of
// the folders inside it are in '{}'." with the flattened folder's path and the kept one's.
void note_flattened_folders(const UsedPaths& used, std::string& notes);

// The body of a GraphQL request: {"query": query} and, when `variables` carries something, a
// "variables" entry after it. A non-blank text is read as JSON (kept as the text when it does not
// read); a non-empty object, a boolean, a number or any array counts; absent, null, a blank text
// and an empty object do not.
base::Value graphql_body_from_parts(std::string query, const nlohmann::ordered_json* variables);

// The method of an imported request (trimmed, ASCII upper-cased, one of the seven); otherwise
// "import_error" "unsupported method '{}'" with the whole text ASCII upper-cased.
base::Result<model::Method> parse_import_method(std::string_view text);

// The text without the UTF-8 byte order mark that tools on Windows put at the start of a file.
std::string_view without_byte_order_mark(std::string_view text);

// Appends `line` to `notes` as a line of its own.
void append_note_line(std::string& notes, std::string_view line);

// A file part's path that names a file outside the imported collection: an absolute path (one
// beginning with "/" or a backslash, or a drive letter, a colon and a separator: documents of
// other tools may come from other systems) or one with a ".." part, "/" and backslash both
// separating parts.
bool file_path_leaves_import(std::string_view path);

// "File part '{}' points outside the imported collection ({}); check it before sending."
std::string file_part_outside_note(std::string_view part_name, std::string_view path);

// Appends file_part_outside_note to the request's notes for every file part of its form_data
// whose path file_path_leaves_import, in part order. The parts themselves are kept.
void note_file_parts_outside(model::Request& request);

}  // namespace kv::import
