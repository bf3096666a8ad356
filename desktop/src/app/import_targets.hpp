#pragma once
// The folders that imports made their staging folders in, recorded in the data folder so that
// the start-up sweep finds what an import cut short left in a folder that is no workspace.

#include <chrono>
#include <filesystem>

#include "base/atomic_file.hpp"

namespace kv::app {

// Records `target` (a canonical folder) in `records` (the data folder's "import-targets"), one
// small file per target, written once. Failures are passed over: the next import into the same
// folder sweeps it too.
void record_import_target(const std::filesystem::path& records, const std::filesystem::path& target);

// Sweeps each recorded target (model::remove_stale_staging_folders with `age`) and drops the
// record of a target that no longer holds a staging folder, or that is gone.
void sweep_recorded_import_targets(const std::filesystem::path& records,
                                   std::chrono::seconds age = base::stale_temporary_age);

}  // namespace kv::app
