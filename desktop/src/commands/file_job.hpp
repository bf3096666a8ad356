#pragma once
// Runs a command's file work on the runtime's file pool, so that no io thread blocks on the disk.

#include <type_traits>
#include <utility>

#include "base/runtime.hpp"
#include "commands/command_spec.hpp"

namespace kv::commands {

template <class F>
base::Task<std::invoke_result_t<F&>> file_job(const Context& c, F job) {
    return c.runtime->run_blocking(base::Work::file, std::move(job));
}

}  // namespace kv::commands
