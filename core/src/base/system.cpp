#include "base/system.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

// For the whole process: every thread allocates from these few arenas from now on.
void bound_malloc_arenas() noexcept { ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(usable_cpu_count(), 1u, 4u))); }

void release_free_memory() noexcept { ::malloc_trim(0); }

namespace {

constexpr std::size_t heap_chunk_limit = std::size_t{32} << 20;
constexpr std::size_t bulk_top_pad = std::size_t{16} << 20;
constexpr std::size_t usual_top_pad = std::size_t{128} << 10;
constexpr std::size_t most_grown_ahead = std::size_t{24} << 20;

std::mutex bulk_mutex;
std::size_t bulk_loads = 0;  // guarded by bulk_mutex

}  // namespace

// Both settings are the process's, not the loading threads': while a bulk load lives, every
// thread's heap keeps the larger pad at its top, and the first bulk load fixes the mapping size
// for the rest of the process (a set M_MMAP_THRESHOLD also ends the C library's own adjustment of
// it). The figures of the steps are at their use, in model/collection.cpp.
BulkLoad::BulkLoad() noexcept {
    const std::lock_guard lock(bulk_mutex);
    if (bulk_loads++ > 0) return;
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heap_chunk_limit));
    ::mallopt(M_TOP_PAD, static_cast<int>(bulk_top_pad));
}

BulkLoad::~BulkLoad() {
    const std::lock_guard lock(bulk_mutex);
    if (--bulk_loads == 0) ::mallopt(M_TOP_PAD, static_cast<int>(usual_top_pad));
}

void grow_heap_ahead(std::size_t bytes) noexcept {
    bytes = std::min(bytes, most_grown_ahead);
    // One chunk of that size takes the room from the heap's top in one step (the heap keeps its
    // pad beyond it); freed, it goes back to the top untouched, and the allocations that follow
    // take it up.
    void* room = std::malloc(bytes);
    if (room == nullptr) return;
    prefer_huge_pages(room, bytes);
    std::free(room);
}

// The advice belongs to the memory, not to the buffer: when the heap hands that memory out
// again, its next owner gets huge pages as well. The figures of each use are at the use.
void prefer_huge_pages(const void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    if (data == nullptr || size < 2 * huge_page) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (at + size) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace kv::base
