// The long run of the sync roads' property run (tests/remote/sync_property.hpp): many seeds over
// git and over the fake bucket, each with several rounds of changes and syncs from two clients.
// Prints, per road, the seeds run, the broken invariants found and the time taken, and each
// broken invariant and each promised shape that a seed's run did not make.
//
// Usage: bench_sync_property [seeds (default 20)] [rounds (default 3)] [first seed (default 100)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote/sync_property.hpp"

namespace kv::bench::sync_property {

int main(int argc, char** argv) {
    using kv::test::sync_property::PropertyRun;
    using kv::test::sync_property::Road;
    const unsigned seeds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const unsigned first = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 100;
    int broken_total = 0;
    for (Road road : {Road::s3, Road::git}) {
        const char* name = road == Road::git ? "git" : "s3";
        const auto start = std::chrono::steady_clock::now();
        int broken = 0;
        for (unsigned seed = first; seed < first + seeds; ++seed) {
            PropertyRun run(road, seed);
            for (const std::string& line : run.go(rounds)) {
                std::printf("  %s\n", line.c_str());
                ++broken;
            }
            for (const std::string& shape : kv::test::sync_property::promised_shapes(road)) {
                if (run.shapes().contains(shape)) continue;
                std::printf("  %s seed %u: the shape \"%s\" was not made\n", name, seed, shape.c_str());
                ++broken;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %u seeds, %d rounds each: %d broken invariants in %.1f s\n", name, seeds, rounds, broken, seconds);
        std::fflush(stdout);
        broken_total += broken;
    }
    return broken_total == 0 ? 0 : 1;
}

}  // namespace kv::bench::sync_property
