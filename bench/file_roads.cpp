// The property run of the local file roads (tests/support/file_roads.hpp) over many seeds: the
// real program on generated workspaces, with its cleanups killed at `kills` changes of each
// killed road, and the short ones at every change. Prints the seeds, steps and time taken, and
// every failure met. Usage: bench_file_roads [first-seed] [seeds] [kills]  (default 1000, 200, 6).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/file_roads.hpp"

namespace kv::bench::file_roads {

int main(int argc, char** argv) {
    const std::uint64_t first = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const int kills = argc > 3 ? std::atoi(argv[3]) : 6;
    const auto start = std::chrono::steady_clock::now();
    int steps = 0;
    int failures = 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        const kv::test::RoadsRun run = kv::test::FileRoads(seed, kills, true).run();
        steps += run.steps;
        for (const std::string& failure : run.failures) {
            ++failures;
            std::printf("FAIL %s\n", failure.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seeds %llu..%llu: %d steps, %d failures, %.1f s (%.2f s a seed)\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1), steps,
                failures, seconds, seconds / static_cast<double>(seeds));
    return failures == 0 ? 0 : 1;
}

}  // namespace kv::bench::file_roads
