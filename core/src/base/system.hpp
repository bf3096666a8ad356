#pragma once
// What the process may use of the machine: the processors it may run on, and how the C heap
// hands memory back.

namespace kv::base {

// The processors this thread may run on (its affinity mask, as `taskset` or a container's CPU
// set leaves it), at least one; the machine's count where the mask cannot be read.
unsigned usable_cpu_count() noexcept;

// Bounds the C heap's arenas to a few (one per usable processor, at most four). Every thread
// that allocates would otherwise get an arena of its own, each keeping its freed memory. Call
// once at start, before other threads run.
void bound_malloc_arenas() noexcept;

// Gives the heap's free memory back to the system; worth its cost after a large reply.
void release_free_memory() noexcept;

}  // namespace kv::base
