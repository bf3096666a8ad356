// The property run of the local file roads (tests/support/file_roads.hpp) over many seeds: the
// real program on generated workspaces, with its cleanups killed at `kills` changes of each
// killed road, and the short ones at every change. Prints the seeds, steps and time taken, and
// every failure met. Usage: bench_file_roads [first-seed] [seeds] [kills]  (default 1000, 200, 6).
//
// The same roads in time (tests/support/time_roads.hpp): a second writer acting while each
// background writer runs, over many seeds and several rounds each. Prints per seed its holds and
// time, every failure met, and each promised shape a seed did not make; with -v, each road and
// hold as it comes. Usage: bench_file_roads time [-v] [first-seed] [seeds] [rounds]  (default
// 1000, 50, 2).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/file_roads.hpp"
#ifdef KELVANORE_BENCH_SERVERS
#include "support/time_roads.hpp"
#endif

namespace kv::bench::file_roads {

#ifdef KELVANORE_BENCH_SERVERS
// The run in time drives the tests' servers: a mode only where they are built.
int time_roads(int argc, char** argv) {
    bool verbose = false;
    if (argc > 0 && std::strcmp(argv[0], "-v") == 0) {
        verbose = true;
        --argc;
        ++argv;
    }
    const std::uint64_t first = argc > 0 ? std::strtoull(argv[0], nullptr, 10) : 1000;
    const std::uint64_t seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    const auto start = std::chrono::steady_clock::now();
    int holds = 0;
    int failures = 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
        const auto seed_start = std::chrono::steady_clock::now();
        const kv::test::TimeRun run = kv::test::TimeRoads(seed, rounds, [verbose](const std::string& line) {
            if (verbose) std::printf("  %s\n", line.c_str());
            std::fflush(stdout);
        }).run();
        holds += run.holds;
        for (const std::string& failure : run.failures) {
            ++failures;
            std::printf("FAIL %s\n", failure.c_str());
        }
        for (const std::string& shape : kv::test::time_shapes()) {
            if (run.shapes.count(shape)) continue;
            ++failures;
            std::printf("FAIL seed %llu: the shape \"%s\" was not made\n", static_cast<unsigned long long>(seed), shape.c_str());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();
        std::string failed_loads;
        for (const auto& [whose, count] : run.failed_loads) failed_loads += ", " + whose + " " + std::to_string(count);
        std::printf("seed %llu: %d holds (%d missed), %zu failures, %.1f s; loads failed on a file taken away: %s\n",
                    static_cast<unsigned long long>(seed), run.holds, run.missed, run.failures.size(), seconds,
                    failed_loads.empty() ? "none" : failed_loads.c_str() + 2);
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seeds %llu..%llu, %d rounds each: %d holds, %d failures, %.1f s (%.2f s a seed)\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + seeds - 1), rounds, holds,
                failures, seconds, seconds / static_cast<double>(seeds));
    return failures == 0 ? 0 : 1;
}
#endif

int main(int argc, char** argv) {
#ifdef KELVANORE_BENCH_SERVERS
    if (argc > 1 && std::strcmp(argv[1], "time") == 0) return time_roads(argc - 2, argv + 2);
#endif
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
