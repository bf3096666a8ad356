/*
 * Follows file changes from the folder watcher to the reload of a collection. The watcher turns
 * changes on disk into paths, a filter lets YAML names through, a channel carries them to the
 * receiver, and the watch loop emits each path and reloads after a burst. The channel ends when
 * its last sender is gone and its queue is empty, and several tests rely on that to finish. Events
 * arrive at their own pace, so the tests wait for a marker path or a reload count with a time
 * limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "model/collection_watch.hpp"
#include "model/path_channel.hpp"
#include "support/staged_folders.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kv::model;
using kv::test::TempFolder;
using namespace std::chrono_literals;

namespace {

void watcher_write_file(const fs::path& p, std::string_view content = "a: 1\n") {
    // The temporary stream is closed at the end of the statement, so the content is on its way to
    // the file before the caller goes on.
    std::ofstream(p, std::ios::binary) << content;
}

// Everything received up to and including target; fails after a generous limit.
std::vector<fs::path> receive_until(PathReceiver& rx, const fs::path& target) {
    std::vector<fs::path> got;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        // Waits in short slices so that the overall limit is checked again even when nothing
        // arrives.
        auto next = rx.receive_for(100ms);
        if (!next) continue;
        got.push_back(*next);
        if (*next == target) return got;
    }
    // This does not abort the test; the caller still gets the paths seen so far.
    ADD_FAILURE() << "no event for " << target;
    return got;
}

// Sets up a watched temporary folder. Members are destroyed in reverse order, so the watch ends
// before the channel, the folder and the runtime it was started with.
struct Watched {
    kv::base::Runtime runtime{1, 1};
    TempFolder dir;
    PathChannel channel = make_path_channel();
    CollectionWatch watch;

    // `before` fills the folder ahead of the watcher's start, so that what it creates is existing
    // content and not a change.
    explicit Watched(std::function<void(const fs::path&)> before = {}) { start(dir.path(), std::move(before)); }
    void start(const fs::path& root, std::function<void(const fs::path&)> before) {
        if (before) before(dir.path());
        // The only sender moves into the watcher, so the receiver can see the channel close once
        // the watch is over.
        auto started = start_watcher(runtime, root, std::move(channel.sender));
        EXPECT_TRUE(started.has_value());
        if (started) watch = std::move(*started);
    }
};

}  // namespace

TEST(FolderWatch, ReportsYamlPathsFormedFromTheRootAsPassed) {
    kv::base::Runtime runtime(1, 1);
    TempFolder dir;
    auto channel = make_path_channel();
    // The extra "." stays a component of the path, so root / "a.yaml" differs from the plain path
    // to the same file. The wait below succeeds only if events are built from the root as given.
    const fs::path root = dir.path() / ".";  // not canonical on purpose
    auto watch = start_watcher(runtime, root, std::move(channel.sender));
    ASSERT_TRUE(watch.has_value());
    watcher_write_file(dir.path() / "a.yaml");
    const auto got = receive_until(channel.receiver, root / "a.yaml");
    EXPECT_FALSE(got.empty());
}

TEST(FolderWatch, OnlyYamlNamesAndOnlyChangesPassIncludingAnAtomicRenameIntoPlace) {
    Watched w([](const fs::path& d) { watcher_write_file(d / "read.yaml"); });
    {
        // Reading a file (as every collection load does) is not a change.
        std::ifstream in(w.dir.path() / "read.yaml");
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(content.empty());
    }
    // None of these names may pass the filter. They are written before the rename, so a wrongly
    // reported one would show up ahead of x.yaml.
    for (const char* name : {"a.yml", "b.YAML", ".yaml", "c.txt", "d.yaml.bak"}) watcher_write_file(w.dir.path() / name);
    const fs::path temporary = w.dir.path() / ".x.yaml.tmp-1";
    watcher_write_file(temporary);
    // The temporary name does not end in .yaml, so the file first counts when it gets its final
    // name.
    fs::rename(temporary, w.dir.path() / "x.yaml");
    for (const fs::path& p : receive_until(w.channel.receiver, w.dir.path() / "x.yaml")) {
        EXPECT_EQ(p, w.dir.path() / "x.yaml");
    }
}

TEST(FolderWatch, RemovalsAndRenamesReportEveryYamlPath) {
    Watched w([](const fs::path& d) {
        watcher_write_file(d / "a.yaml");
        watcher_write_file(d / "b.yaml");
    });
    fs::remove(w.dir.path() / "a.yaml");
    // Waiting here confirms the removal before the rename starts.
    receive_until(w.channel.receiver, w.dir.path() / "a.yaml");
    fs::rename(w.dir.path() / "b.yaml", w.dir.path() / "c.yaml");
    const auto got = receive_until(w.channel.receiver, w.dir.path() / "c.yaml");
    // A rename has to report the old name as well as the new one, or a consumer would keep an
    // entry for a file that has gone.
    EXPECT_NE(std::find(got.begin(), got.end(), w.dir.path() / "b.yaml"), got.end());
}

TEST(FolderWatch, FolderTenLevelsDownCreatedAfterStart) {
    Watched w;
    fs::path deep = w.dir.path();
    for (int level = 1; level <= 10; ++level) deep /= "level" + std::to_string(level);
    // All ten levels appear at once, and the file follows immediately. It may be written before
    // the watcher has caught up with the new folders, and its path must still be reported.
    fs::create_directories(deep);
    watcher_write_file(deep / "deep.yaml");
    receive_until(w.channel.receiver, deep / "deep.yaml");
}

// Moves folders between two temporary folders with fs::rename, which cannot cross filesystems, so
// both have to be on the same one.
TEST(FolderWatch, FoldersMovedInOutOrAroundAreFollowed) {
    TempFolder outside;
    fs::create_directories(outside.path() / "incoming" / "inner");
    watcher_write_file(outside.path() / "incoming" / "inner" / "early.yaml");
    Watched w([](const fs::path& d) { fs::create_directory(d / "old"); });

    // Files already in a folder moved in are reported when it arrives.
    fs::rename(outside.path() / "incoming", w.dir.path() / "incoming");
    receive_until(w.channel.receiver, w.dir.path() / "incoming" / "inner" / "early.yaml");
    // Shows that the nested folder is now watched too, not just scanned once on arrival.
    watcher_write_file(w.dir.path() / "incoming" / "inner" / "later.yaml");
    receive_until(w.channel.receiver, w.dir.path() / "incoming" / "inner" / "later.yaml");

    // A folder renamed inside the tree reports under its new name.
    fs::rename(w.dir.path() / "old", w.dir.path() / "new");
    watcher_write_file(w.dir.path() / "new" / "n.yaml");
    receive_until(w.channel.receiver, w.dir.path() / "new" / "n.yaml");

    // A folder moved out is no longer watched.
    fs::rename(w.dir.path() / "new", outside.path() / "gone");
    watcher_write_file(outside.path() / "gone" / "stale.yaml");
    // A marker written last: once it arrives, an event for the stale file would be expected among
    // the paths before it.
    watcher_write_file(w.dir.path() / "z.yaml");
    for (const fs::path& p : receive_until(w.channel.receiver, w.dir.path() / "z.yaml")) {
        EXPECT_EQ(p.native().find("stale"), std::string::npos) << p;
    }
}

// An import writes a collection whole into a staging folder and renames it into place: only
// the folder in its place is reported, once, never the writes into the staging folder (here one
// made before the watch began and one made after).
TEST(FolderWatch, AnImportsStagingFolderIsReportedOnlyInItsPlace) {
    // This staging folder exists and is marked before the watch begins, so the watcher meets it in
    // its first look at the tree and not through an event.
    Watched w([](const fs::path& d) {
        fs::create_directories(d / ".import-Zz99Yy" / "users");
        kv::test::mark_staging_folder(d / ".import-Zz99Yy", true);
    });
    const fs::path early = w.dir.path() / ".import-Zz99Yy";
    auto made = kv::base::create_staged(w.dir.path(), ".import-", kv::base::StagedKind::folder);
    ASSERT_TRUE(made);
    const fs::path late = made->path;
    fs::create_directories(late / "users");
    // Both folders get the same writes, but only the later one is moved into place. The early one
    // must stay silent to the end.
    for (const fs::path& staging : {early, late}) {
        watcher_write_file(staging / "users" / "get.yaml");
        watcher_write_file(staging / "collection.yaml");
    }
    fs::rename(late, w.dir.path() / "big-api");
    watcher_write_file(w.dir.path() / "z.yaml");
    const auto got = receive_until(w.channel.receiver, w.dir.path() / "z.yaml");
    for (const fs::path& p : got) EXPECT_EQ(p.native().find(".import-"), std::string::npos) << p;
    // These files were written under the staging name, so their paths can come only from the
    // folder's arrival under its new name.
    for (const char* placed : {"big-api/users/get.yaml", "big-api/collection.yaml"}) {
        EXPECT_NE(std::find(got.begin(), got.end(), w.dir.path() / placed), got.end()) << placed;
    }
}

TEST(FolderWatch, StoppingEndsEventsAndClosesTheChannel) {
    Watched w;
    watcher_write_file(w.dir.path() / "a.yaml");
    receive_until(w.channel.receiver, w.dir.path() / "a.yaml");
    w.watch.stop();
    EXPECT_FALSE(w.watch.running());
    // Written after stop() has returned, so its path must not turn up in the queue.
    watcher_write_file(w.dir.path() / "b.yaml");
    // The handler (and with it the sender) is gone: the queue drains and then reports closed.
    for (;;) {
        // Paths queued before the stop may still come out first. This call has no time limit, so
        // the loop ends only because stopping released the sender.
        auto next = w.channel.receiver.receive();
        if (!next) {
            EXPECT_EQ(next.error(), ReceiveEnd::closed);
            break;
        }
        EXPECT_NE(*next, w.dir.path() / "b.yaml");
    }
}

TEST(FolderWatch, FoldersThatCannotBeWatched) {
    kv::base::Runtime runtime(1, 1);
    TempFolder dir;
    watcher_write_file(dir.path() / "file.yaml");
    // A path that does not exist and one that is a file both have to fail at the start, with the
    // same code and a message naming the root.
    for (const fs::path& root : {dir.path() / "missing", dir.path() / "file.yaml"}) {
        auto channel = make_path_channel();
        auto watch = start_watcher(runtime, root, std::move(channel.sender));
        ASSERT_FALSE(watch.has_value());
        EXPECT_EQ(watch.error().code, "watch_error");
        EXPECT_EQ(watch.error().message, "cannot watch " + root.native());
        ASSERT_TRUE(watch.error().detail.has_value());
        EXPECT_FALSE(watch.error().detail->empty());
        // The failed watcher released its handler.
        EXPECT_EQ(channel.receiver.receive().error(), ReceiveEnd::closed);
    }
}

// The filter looks at the last component as text and never at the disk, so a folder name passes.
// Bytes that are not valid UTF-8 do not matter before the extension, but inside it they break the
// match.
TEST(YamlFilter, Extensions) {
    const std::pair<const char*, bool> cases[] = {
        {"/c/a.yaml", true},           {"/c/environments/dev.yaml", true},
        {"/c/folder.yaml", true},      {"/c/a.tar.yaml", true},
        {"/c/..yaml", true},           {"/c/\xff\xfe.yaml", true},
        {"/c/a.yml", false},           {"/c/a.YAML", false},
        {"/c/a.Yaml", false},          {"/c/.yaml", false},
        {"/c/a.txt", false},           {"/c/a.", false},
        {"/c/yaml", false},            {"/c/a.yaml.tmp", false},
        {"/c/x.yaml/readme", false},   {"/c/a.yam\xff", false},
    };
    for (const auto& [path, passes] : cases) EXPECT_EQ(has_yaml_extension(path), passes) << path;
}

TEST(YamlFilter, ForwardsPassingPathsInOrderAndDropsErrors) {
    auto channel = make_path_channel();
    // An error notice carries no paths, so it must leave the queue empty.
    forward_yaml_paths(channel.sender, WatchNotice(std::unexpect, "queue overflow"));
    forward_yaml_paths(channel.sender,
                       WatchEvent{WatchEventKind::moved, {"/c/old.yaml", "/c/b.txt", "/c/new.yaml"}});
    EXPECT_EQ(*channel.receiver.receive_for(0ms), "/c/old.yaml");
    EXPECT_EQ(*channel.receiver.receive_for(0ms), "/c/new.yaml");
    // The sender is still alive, so an empty queue gives a timeout and not closed.
    EXPECT_EQ(channel.receiver.receive_for(0ms).error(), ReceiveEnd::timeout);
}

TEST(PathChannelTest, ClosesOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto channel = make_path_channel();
    {
        PathSender first = std::move(channel.sender);
        // The move passed the sender on without adding one, while this copy makes two.
        PathSender second = first;
        EXPECT_TRUE(first.send("/a"));
        EXPECT_TRUE(second.send("/b"));
        // The old sender is released and a new one taken over. Too low a count would close the
        // channel early, and the empty queue below would report closed where a timeout is
        // expected.
        first = PathSender(second);  // assignment keeps the count right
        EXPECT_EQ(channel.receiver.receive_for(0ms).value(), "/a");
        EXPECT_EQ(channel.receiver.receive_for(1ms).value(), "/b");
        EXPECT_EQ(channel.receiver.receive_for(1ms).error(), ReceiveEnd::timeout);
        // Sent just before both senders go out of scope; a path already in the queue must outlive
        // them.
        second.send("/c");
    }
    EXPECT_EQ(channel.receiver.receive().value(), "/c");
    EXPECT_EQ(channel.receiver.receive().error(), ReceiveEnd::closed);
    EXPECT_EQ(channel.receiver.receive_for(1ms).error(), ReceiveEnd::closed);
}

TEST(PathChannelTest, SendAfterTheReceiverIsGoneDropsThePath) {
    // The receiver moves into an inner scope and is destroyed there, so send has nobody to deliver
    // to and returns false.
    auto channel = make_path_channel();
    { PathReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(channel.sender.send("/a"));
}

TEST(PathChannelTest, ReceiveWakesForAPathFromAnotherThread) {
    auto channel = make_path_channel();
    // The closure owns the only sender. It goes away with the thread, so the second receive finds
    // the channel closed.
    std::thread sender([s = std::move(channel.sender)] { s.send("/late"); });
    EXPECT_EQ(channel.receiver.receive().value(), "/late");
    sender.join();
    EXPECT_EQ(channel.receiver.receive().error(), ReceiveEnd::closed);
}

TEST(PathChannelTest, ATaskWaitsWithoutAThreadForPathsTheLimitOrTheEnd) {
    kv::base::Runtime runtime(1, 1);
    auto channel = make_path_channel();
    using Got = std::expected<fs::path, ReceiveEnd>;
    // Runs one wait as a task and returns its result. The task holds references to the receiver
    // and the local result, which stay valid because block_on returns only when the task is done.
    auto next = [&](std::optional<std::chrono::milliseconds> limit) {
        Got got = std::unexpected(ReceiveEnd::timeout);
        runtime.block_on([](PathReceiver& rx, std::optional<std::chrono::milliseconds> l, Got& out) -> kv::base::Task<void> {
            out = co_await rx.next(l);
        }(channel.receiver, limit, got));
        return got;
    };
    channel.sender.send("/queued");
    EXPECT_EQ(next(std::nullopt), Got("/queued"));
    // The queue is empty but a sender remains, so the limit ends the wait.
    EXPECT_EQ(next(1ms), Got(std::unexpected(ReceiveEnd::timeout)));

    // A path from another thread wakes a task that waits without a limit, and so does the end.
    std::thread sender([s = channel.sender] { s.send("/late"); });
    EXPECT_EQ(next(std::nullopt), Got("/late"));
    sender.join();
    // Queues a path and then drops the last sender: the path has to be delivered first, and the
    // end reported by the next wait.
    channel.sender.send("/last");
    { PathSender gone = std::move(channel.sender); }
    EXPECT_EQ(next(10s), Got("/last"));
    EXPECT_EQ(next(std::nullopt), Got(std::unexpected(ReceiveEnd::closed)));
}

namespace {

// Records emits and reloads in one ordered log.
struct LoopLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    int reloads = 0;

    std::function<void(std::string)> emit() {
        // Does not notify, because waiters look at the reload count alone.
        return [this](std::string text) {
            std::lock_guard lock(mutex);
            entries.push_back(std::move(text));
        };
    }
    void add_reload() {
        std::lock_guard lock(mutex);
        entries.push_back("reload");
        ++reloads;
        changed.notify_all();
    }
    std::function<kv::base::Task<void>()> reload() {
        // The coroutine reaches the log through its closure, so the returned function object must
        // stay alive until the task has finished.
        return [this]() -> kv::base::Task<void> {
            add_reload();
            co_return;
        };
    }
    bool wait_for_reloads(int count) {
        std::unique_lock lock(mutex);
        // The predicate tests the count itself, so a reload that came before the wait is not
        // missed. The result is false if the limit runs out.
        return changed.wait_for(lock, 10s, [&] { return reloads >= count; });
    }
};

}  // namespace

TEST(CollectionWatchLoop, OneReloadPerQuietBurstAfterEveryEmit) {
    LoopLog log;
    auto channel = make_path_channel();
    // All three are queued before the loop starts, so they form one burst and lead to one reload.
    // The last name is not valid UTF-8 and is emitted with the replacement character U+FFFD.
    for (const char* p : {"/c/a.yaml", "/c/b.yaml", "/c/\xff.yaml"}) channel.sender.send(p);
    kv::base::Runtime runtime(1, 1);
    // block_on holds its thread until the loop ends, so the loop gets one of its own. The lambda
    // is mutable because the receiver is moved out of it.
    std::thread loop([&runtime, &log, receiver = std::move(channel.receiver)]() mutable {
        runtime.block_on(collection_watch_loop(std::move(receiver), log.emit(), log.reload()));
    });

    ASSERT_TRUE(log.wait_for_reloads(1));
    // Sent only after the first reload has been seen; any earlier, it could join the first burst
    // and there would be no second reload.
    channel.sender.send("/c/d.yaml");
    ASSERT_TRUE(log.wait_for_reloads(2));
    { PathSender gone = std::move(channel.sender); }
    // Returns because the last sender was just dropped, which ends the loop. After the join the
    // entries can be read without the lock.
    loop.join();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"/c/a.yaml", "/c/b.yaml", "/c/\xEF\xBF\xBD.yaml", "reload",
                                                     "/c/d.yaml", "reload"}));
}

// The channel is closed before the loop begins. Both queued paths are still emitted and one reload
// follows, after which the loop returns by itself, so it can run on the test's own thread.
TEST(CollectionWatchLoop, ClosedChannelDrainsThenEnds) {
    LoopLog log;
    auto channel = make_path_channel();
    channel.sender.send("/c/a.yaml");
    channel.sender.send("/c/b.yaml");
    { PathSender gone = std::move(channel.sender); }
    kv::base::Runtime runtime(1, 1);
    runtime.block_on(collection_watch_loop(std::move(channel.receiver), log.emit(), log.reload()));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"/c/a.yaml", "/c/b.yaml", "reload"}));
}

TEST(CollectionChanged, PayloadIsCompactJson) {
    // Quotes inside the path are escaped, and the object is written without spaces.
    EXPECT_EQ(collection_changed_payload_json({"/c/a \"q\".yaml"}), R"({"path":"/c/a \"q\".yaml"})");
}
