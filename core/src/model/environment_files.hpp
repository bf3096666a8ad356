#pragma once
// The files of a collection's environments folder: one YAML file per environment, named after it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/collection_meta.hpp"
#include "model/environment_file_lock.hpp"

namespace kv::model {

// folder/<slug>.yaml, the slug being slugify(name) with "-" trimmed from both ends; a blank name
// or an empty slug is "invalid_environment".
base::Result<std::filesystem::path> environment_file_path(const std::filesystem::path& folder, std::string_view name);

// Saves `environment` in root/environments, under a new name when `previous_name` differs. An
// environment's file is the one whose `name` it holds; only when no file holds that name is the
// file named after it used, and never when that file holds another environment. A file of
// another environment is never replaced ("environment_exists") or deleted, also not one that
// appears between the check and the write: a new file is created by a rename that refuses to
// replace one.
base::Status save_environment(const std::filesystem::path& root, const std::optional<std::string>& previous_name,
                              const Environment& environment);
base::Status save_environment_new(const std::filesystem::path& root, const Environment& environment);

// The same for an import's staging folder (model/naming.hpp), made whole and flushed once
// before it is renamed into place: the file named after the environment is written new without
// a flush, "environment_exists" when an earlier environment of the import took that file.
base::Status write_staged_environment_file(const std::filesystem::path& root, const Environment& environment);

// Deletes the file of the environment named `name`; nothing to delete is no error.
base::Status delete_environment(const std::filesystem::path& root, std::string_view name);

// The same changes under `lock`, held across the whole change.
base::Status save_environment(EnvironmentFileLock& lock, const std::filesystem::path& root,
                              const std::optional<std::string>& previous_name, const Environment& environment);
base::Status save_environment_new(EnvironmentFileLock& lock, const std::filesystem::path& root,
                                  const Environment& environment);
base::Status delete_environment(EnvironmentFileLock& lock, const std::filesystem::path& root, std::string_view name);

}  // namespace kv::model
