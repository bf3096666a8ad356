// The local file roads of the real program on generated workspaces, for a fixed set of seeds
// (bench/file_roads runs many more): see support/file_roads.hpp for the steps and invariants.
// The first seed kills its short cleanups (the start's sweep, a save) at every change they make,
// the others at two changes of each killed road that they pick.
//
// And the same roads in time (support/time_roads.hpp): a second writer acting while each of the
// program's background writers runs, on a fixed seed whose run must make every shape promised.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/file_roads.hpp"
#include "support/time_roads.hpp"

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

TEST(FileRoads, ASecondWriterWhileEachBackgroundWriterRunsLosesNothing) {
    for (const std::uint64_t seed : {1u}) {
        // The run's schedule, shown with what it broke.
        std::string schedule;
        const kv::test::TimeRun run =
            kv::test::TimeRoads(seed, 2, [&schedule](const std::string& line) { schedule += line + "\n"; }).run();
        for (const std::string& failure : run.failures) ADD_FAILURE() << "seed " << seed << ": " << failure;
        std::string missing;
        for (const std::string& shape : kv::test::time_shapes()) {
            if (!run.shapes.count(shape)) missing += "\n  " + shape;
        }
        EXPECT_TRUE(missing.empty()) << "seed " << seed << ": shapes not made:" << missing;
        // A load that meets a file another writer took away after its listing loads the
        // collection without it: no command fails for that.
        for (const auto& [whose, count] : run.failed_loads) {
            ADD_FAILURE() << "seed " << seed << ": " << count << " loads failed on a file taken away meanwhile: " << whose;
        }
        if (!run.failures.empty() || !missing.empty() || !run.failed_loads.empty()) {
            ADD_FAILURE() << "seed " << seed << ", its run:\n" << schedule;
        }
    }
}

}  // namespace
