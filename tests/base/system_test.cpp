#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "base/runtime.hpp"
#include "base/system.hpp"

namespace {

std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Runs `body` on a thread that may use only the first processor of this thread's set; the
// threads it starts inherit that set.
template <class F>
void on_one_cpu(F body) {
    std::thread t([&body] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        body();
    });
    t.join();
}

}  // namespace

TEST(UsableCpus, FollowTheAffinityMaskNotTheMachine) {
    EXPECT_GE(kv::base::usable_cpu_count(), 1u);
    unsigned seen = 0;
    on_one_cpu([&seen] { seen = kv::base::usable_cpu_count(); });
    EXPECT_EQ(seen, 1u);
}

TEST(UsableCpus, RuntimePoolsAreSizedByTheAffinityMask) {
    // On one processor: two io threads, two file threads, the process pool's four and the
    // script hosts' few, however many processors the machine has.
    std::size_t started = 0;
    on_one_cpu([&started] {
        const std::size_t before = thread_count();
        kv::base::Runtime runtime;
        started = thread_count() - before;
    });
    EXPECT_LE(started, 12u);
}
