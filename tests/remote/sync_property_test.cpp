// The property test of the sync roads on a fixed set of seeds (sync_property.hpp has the
// generator, the steps and the invariants; bench/sync_property.cpp runs many more). Each seed's
// run must make every shape that the generator promises.

#include <gtest/gtest.h>

#include "remote/sync_property.hpp"

namespace kv::test {
namespace {

using sync_property::Road;
using sync_property::PropertyRun;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// Runs the seeds and checks both the invariants and the shapes made.
void run_seeds(Road road, std::initializer_list<unsigned> seeds, int rounds) {
    for (unsigned seed : seeds) {
        SCOPED_TRACE(seed);
        PropertyRun run(road, seed);
        const std::vector<std::string> broken = run.go(rounds);
        EXPECT_TRUE(broken.empty()) << joined(broken);
        std::vector<std::string> missing;
        for (const std::string& shape : sync_property::promised_shapes(road)) {
            if (!run.shapes().contains(shape)) missing.push_back(shape);
        }
        EXPECT_TRUE(missing.empty()) << "shapes not made:\n" << joined(missing);
    }
}

TEST(SyncProperty, GitRoadsKeepEveryInvariantOnGeneratedTrees) { run_seeds(Road::git, {1u}, 1); }

TEST(SyncProperty, BucketRoadsKeepEveryInvariantOnGeneratedTrees) { run_seeds(Road::s3, {1u, 2u, 3u}, 2); }

}  // namespace
}  // namespace kv::test
