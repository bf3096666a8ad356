#include "base/system.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace kv::base {

unsigned usable_cpu_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void bound_malloc_arenas() noexcept { ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(usable_cpu_count(), 1u, 4u))); }

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace kv::base
