#pragma once
// The one size rule of the model's files for their writers: what the loader refuses is never
// written.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "model/collection.hpp"

namespace kv::model {

// "io_error" for `path` with the loader's "file is larger than 64 MiB" when `text` is larger than
// max_model_file_bytes: every writer of a collection.yaml, environment or request file calls it
// before it writes, so that nothing is written that the loader would refuse.
base::Status refuse_oversized_model_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kv::model
