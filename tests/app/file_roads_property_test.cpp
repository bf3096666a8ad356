// The local file roads of the real program on generated workspaces, for a fixed set of seeds
// (bench/file_roads runs many more): see support/file_roads.hpp for the steps and invariants.
// The first seed kills its short cleanups (the start's sweep, a save) at every change they make,
// the others at two changes of each killed road that they pick.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/file_roads.hpp"

namespace {

TEST(FileRoads, GeneratedWorkspacesKeepTheUsersFilesAndListWhatTheLoaderReads) {
    int steps = 0;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        const kv::test::RoadsRun run = kv::test::FileRoads(seed, 2, seed == 1).run();
        steps += run.steps;
        for (const std::string& failure : run.failures) ADD_FAILURE() << failure;
    }
    EXPECT_GT(steps, 5 * 8);
}

}  // namespace
