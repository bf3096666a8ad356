#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

namespace {

// The flags the kernel shows for the mapping that holds `at` ("hg": marked for huge pages, "nh":
// marked against them), from /proc/self/smaps.
std::string mapping_flags(const void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        // A mapping's line starts with its range ("7f12...-7f13... rw-p ..."); its fields follow.
        const bool range_line = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                                line.find(':') > line.find(' ');
        if (range_line && std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) == 2) {
            inside = begin <= address && address < end;
            continue;
        }
        if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
    }
    return {};
}

}  // namespace

TEST(HugePages, MemoryGivenBackLosesTheMarkSoThatIdlePagesAreNotFilledAgain) {
    // More marked buffers than the remembered list holds, each in a mapping of its own: every
    // one is marked for huge pages, and every one loses the mark when memory is given back.
    constexpr std::size_t buffers = 80;
    constexpr std::size_t size = std::size_t{6} << 20;
    std::vector<char*> mapped;
    for (std::size_t i = 0; i < buffers; ++i) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        mapped.push_back(static_cast<char*>(p));
        kv::base::prefer_huge_pages(p, size);
    }
    // The middle of each buffer lies in one of its whole 2 MiB pages.
    const auto middle = [&](std::size_t i) { return mapped[i] + size / 2; };
    for (std::size_t i = 0; i < buffers; ++i) {
        const std::string flags = mapping_flags(middle(i));
        if (flags.find(" hg ") == std::string::npos) GTEST_SKIP() << "the system takes no huge-page advice";
    }
    kv::base::release_free_memory();
    for (std::size_t i = 0; i < buffers; ++i) {
        const std::string flags = mapping_flags(middle(i));
        EXPECT_EQ(flags.find(" hg "), std::string::npos) << "buffer " << i << ":" << flags;
        EXPECT_NE(flags.find(" nh "), std::string::npos) << "buffer " << i << ":" << flags;
    }
    for (char* p : mapped) ::munmap(p, size);
}
