// The folder lock that every writer of a collection's files holds: it holds against another
// holder in this process and in another process, a folder named twice (or by two names) is taken
// once, holders of overlapping folders in any order never wait for each other in a circle, and a
// folder replaced while a holder waited for it is the one the holder gets.

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/folder_lock.hpp"
#include "support/temp_folder.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Whether another process (flock(1), which opens the folder and asks for its flock) finds the
// folder free.
bool free_for_another_process(const fs::path& folder) {
    const std::string command = "flock -n -E 3 '" + folder.string() + "' true";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FolderLock, HoldsAgainstThisAndOtherProcessesAndTakesAFolderNamedTwiceOnce) {
    TempFolder temp;
    const fs::path a = temp / "a";
    fs::create_directory(a);
    fs::create_directory_symlink(a, temp / "link");
    {
        // The same folder by two names: one lock, no wait for itself.
        auto held = base::lock_folders({a, temp / "link", a / "."});
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_FALSE(free_for_another_process(a));
        auto again = base::try_lock_folder(a);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_TRUE(free_for_another_process(a));
    EXPECT_TRUE(base::try_lock_folder(a));
    auto missing = base::lock_folder(temp / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(FolderLock, HoldersOfOverlappingFoldersInAnyOrderExcludeEachOtherAndNeverDeadlock) {
    TempFolder temp;
    const fs::path a = temp / "a", b = temp / "b", c = temp / "c";
    for (const fs::path& p : {a, b, c}) fs::create_directory(p);
    std::atomic<int> in_a{0}, in_b{0}, in_c{0};
    std::atomic<int> overlaps{0};
    const auto enter = [&](std::atomic<int>& inside) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    };
    const std::vector<std::vector<fs::path>> sets = {{a, b}, {b, a}, {c, b, a}, {a}, {b, c}, {c, a}};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < sets.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                auto held = base::lock_folders(sets[t]);
                ASSERT_TRUE(held);
                std::vector<std::atomic<int>*> mine;
                for (const fs::path& p : sets[t]) mine.push_back(p == a ? &in_a : p == b ? &in_b : &in_c);
                for (auto* inside : mine) enter(*inside);
                std::this_thread::yield();
                for (auto* inside : mine) inside->fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(FolderLock, AFolderReplacedWhileAHolderWaitsIsTheOneItGets) {
    TempFolder temp;
    const fs::path folder = temp / "f";
    fs::create_directory(folder);
    auto first = base::lock_folder(folder);
    ASSERT_TRUE(first);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto held = base::lock_folder(folder);
        ASSERT_TRUE(held) << held.error().message();
        got = true;
        // What it holds is the folder at that path now.
        EXPECT_FALSE(free_for_another_process(folder));
    });
    // While the first holder has it (and the waiter most likely waits for it), a new folder
    // takes its name and the old one goes elsewhere, in one step: the name is never missing.
    fs::create_directory(temp / "new");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::renameat2(AT_FDCWD, (temp / "new").c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    first->release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(free_for_another_process(folder));
}

}  // namespace
}  // namespace kv::test
