#pragma once
// Counts of the C library's file and directory calls (open, fopen, fsync, mkdir, rename,
// remove, unlink, rmdir, stat, lstat, fdopendir, realpath and their *at forms, and pthread_join) in this test
// program, split by whether an io thread of the runtime made them.

#include <atomic>

namespace kv::test::probe {

extern std::atomic<int> io_thread_calls;
extern std::atomic<int> other_calls;
// The name of the first call made on an io thread since the last reset, or null.
extern std::atomic<const char*> first_io_thread_call;

void reset();
// Defined where the runtime's header can be included.
bool called_on_io_thread() noexcept;

}  // namespace kv::test::probe
