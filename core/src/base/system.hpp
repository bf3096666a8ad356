#pragma once
// What the process may use of the machine: the processors it may run on, how the C heap hands
// memory back, and how large buffers are backed.

#include <cstddef>

namespace kv::base {

// The processors this thread may run on (its affinity mask, as `taskset` or a container's CPU
// set leaves it), at least one; the machine's count where the mask cannot be read.
unsigned usable_cpu_count() noexcept;

// Bounds the C heap's arenas to a few (one per usable processor, at most four). Every thread
// that allocates would otherwise get an arena of its own, each keeping its freed memory. Call
// once at start, before other threads run.
void bound_malloc_arenas() noexcept;

// Gives the heap's free memory back to the system; worth its cost after a large reply. The
// memory marked by prefer_huge_pages since the last call loses its mark first, so that the
// kernel does not fill the pages given back with huge pages again while the program is idle;
// the next large buffer marks its own memory again.
void release_free_memory() noexcept;

// A bulk load: many small allocations that stay for a while (the records of a collection being
// read). While one lives, each reading thread grows its C heap ahead of them in large steps
// (grow_heap_ahead), whose room is backed by huge pages where the system allows it. The heap
// otherwise grows a page at a time, and each fresh 4 KiB page costs a page fault on first write,
// which for tens of megabytes of records costs more than building them. While any bulk load
// lives the heaps keep 16 MiB of free memory at their tops; after the last one they keep the
// usual 128 KiB again. The first one also fixes the size from which chunks are mapped on their
// own at 32 MiB (the value the C library's own adjustment reaches after the first large free),
// so that a step is taken from the heap.
class BulkLoad {
public:
    BulkLoad() noexcept;
    ~BulkLoad();
    BulkLoad(const BulkLoad&) = delete;
    BulkLoad& operator=(const BulkLoad&) = delete;
};

// Grows the calling thread's heap by `bytes` (at most 24 MiB) at once, within a BulkLoad: the
// room stays with the heap as free memory until it is used or given back.
void grow_heap_ahead(std::size_t bytes) noexcept;

// Asks for the whole 2 MiB pages inside a large buffer that is about to be written to be backed
// by huge pages where the system allows it. The first write to fresh memory takes one page
// fault per 4 KiB page otherwise, and for a buffer of tens of megabytes (a response body, its
// reply) those faults cost more than the work done on the bytes. Buffers under a few megabytes
// are left as they are; a refusal changes nothing.
// It only advises the system about the pages that hold the buffer; it never reads them.
[[gnu::access(none, 1)]] void prefer_huge_pages(const void* data, std::size_t size) noexcept;

}  // namespace kv::base
