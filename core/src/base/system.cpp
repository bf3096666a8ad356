#include "base/system.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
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

void prefer_huge_pages(const void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    if (data == nullptr || size < 2 * huge_page) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (at + size) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kv::base
