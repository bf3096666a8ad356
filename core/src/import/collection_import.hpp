#pragma once
// Imports of a whole collection into one new folder inside a parent folder: the text of a pasted
// or chosen document, or a Bruno collection folder. Nothing that existed before is changed; a
// failure after the new folder was made removes it again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "import/imported_collection.hpp"
#include "model/request_file_lock.hpp"

namespace kv::import {

// Writes the collection, with `openapi_url` (the address a document came from) in its
// collection.yaml, into a hidden staging folder in `parent` without a flush per file, flushes the
// file system once and renames the folder to a unique name made from the collection's name
// ("imported-collection" when its slug is empty): the collection appears complete or not at all.
// When writing fails the staging folder is removed and the writing error returned. Returns the
// new folder.
base::Result<std::filesystem::path> write_new_import(model::RequestFileLock& lock, const std::filesystem::path& parent,
                                                     const ImportedCollection& collection,
                                                     const std::optional<std::string>& openapi_url = std::nullopt);

// A native collection export (a JSON object whose "format" is "kelvanore.collection") is imported
// as one; any other text goes through format detection and its importer, then write_new_import.
// Reading, detection and importer errors come back before any folder exists. `openapi_url`, when
// given, is stored in the new collection.yaml.
base::Result<std::filesystem::path> import_native_collection(model::RequestFileLock& lock,
                                                             const std::filesystem::path& parent, std::string_view text,
                                                             const std::optional<std::string>& openapi_url = std::nullopt);

// The same for a downloaded document: `url` is stored as the collection's OpenAPI address when
// the document is an OpenAPI or Swagger one. The text is read once for both.
base::Result<std::filesystem::path> import_downloaded_collection(model::RequestFileLock& lock,
                                                                 const std::filesystem::path& parent,
                                                                 std::string_view text, const std::string& url);

// For a file named exactly "bruno.json" or ending in ".bru": the nearest folder holding it (its
// own folder first, then upwards) that has a regular file "bruno.json". Nothing otherwise.
std::optional<std::filesystem::path> find_bruno_collection_root(const std::filesystem::path& file);

// What the chosen file (canonical) holds as a new collection in `parent`: the whole Bruno
// collection when the file belongs to one, else the file's text ("io_error" for a file that
// cannot be read or is not UTF-8) through import_native_collection.
base::Result<std::filesystem::path> import_chosen_file(model::RequestFileLock& lock, const std::filesystem::path& parent,
                                                       const std::filesystem::path& file);

}  // namespace kv::import
