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

namespace {

// The ranges marked for huge pages since memory was last given back, merged where they touch.
// A marked range that the heap trims stays marked, and the kernel's background collapse of huge
// pages (khugepaged) fills it with whole 2 MiB pages again while the program is idle: after 12
// opens of 10,000 requests, the resident size of an idle `kelvanore --bridge` grew from 22 to 31
// MB in 45 s. Giving memory back therefore takes the mark off first. When more ranges are marked
// than the list holds, the two nearest ones are merged, so that every marked page stays covered.
struct MarkedRanges {
    static constexpr std::size_t most = 64;
    std::mutex mutex;
    std::uintptr_t begin[most] = {};  // guarded by mutex
    std::uintptr_t end[most] = {};    // guarded by mutex
    std::size_t count = 0;            // guarded by mutex
};

MarkedRanges& marked_ranges() {
    static MarkedRanges ranges;
    return ranges;
}

void remember_marked(std::uintptr_t begin, std::uintptr_t end) {
    MarkedRanges& r = marked_ranges();
    const std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < r.count; ++i) {
        if (begin <= r.end[i] && r.begin[i] <= end) {
            r.begin[i] = std::min(r.begin[i], begin);
            r.end[i] = std::max(r.end[i], end);
            return;
        }
    }
    if (r.count == MarkedRanges::most) {
        // Merge the two ranges with the smallest gap between them (the list is short).
        std::size_t a = 0, b = 1;
        std::uintptr_t best = UINTPTR_MAX;
        for (std::size_t i = 0; i < r.count; ++i) {
            for (std::size_t j = i + 1; j < r.count; ++j) {
                const std::uintptr_t gap = r.begin[j] > r.end[i]   ? r.begin[j] - r.end[i]
                                           : r.begin[i] > r.end[j] ? r.begin[i] - r.end[j]
                                                                   : 0;
                if (gap < best) best = gap, a = i, b = j;
            }
        }
        r.begin[a] = std::min(r.begin[a], r.begin[b]);
        r.end[a] = std::max(r.end[a], r.end[b]);
        r.begin[b] = r.begin[r.count - 1];
        r.end[b] = r.end[r.count - 1];
        --r.count;
    }
    r.begin[r.count] = begin;
    r.end[r.count] = end;
    ++r.count;
}

// Takes the mark off every remembered range. Memory of a range that has been unmapped since, or
// mapped again for something else, takes the advice harmlessly (or refuses it).
void unmark_remembered() {
    MarkedRanges& r = marked_ranges();
    const std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < r.count; ++i) {
        ::madvise(reinterpret_cast<void*>(r.begin[i]), r.end[i] - r.begin[i], MADV_NOHUGEPAGE);
    }
    r.count = 0;
}

}  // namespace

void release_free_memory() noexcept {
    unmark_remembered();
    ::malloc_trim(0);
}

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
    if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0) {
        remember_marked(begin, end);
    }
}

}  // namespace kv::base
