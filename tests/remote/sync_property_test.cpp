// The property test of the sync roads on a fixed set of seeds (sync_property.hpp has the
// generator, the steps and the invariants; bench/sync_property.cpp runs many more).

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

TEST(SyncProperty, GitRoadsKeepEveryInvariantOnGeneratedTrees) {
    for (unsigned seed : {1u}) {
        const std::vector<std::string> broken = PropertyRun(Road::git, seed).go(1);
        EXPECT_TRUE(broken.empty()) << joined(broken);
    }
}

TEST(SyncProperty, BucketRoadsKeepEveryInvariantOnGeneratedTrees) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const std::vector<std::string> broken = PropertyRun(Road::s3, seed).go(2);
        EXPECT_TRUE(broken.empty()) << joined(broken);
    }
}

}  // namespace
}  // namespace kv::test
