// The bridge's output queue on a pipe: a reply goes out at once even while the writer thread
// pauses to gather events, lossy events are bounded while the reader stalls, and what goes out
// keeps the order in which it was handed in. The window's event queue keeps the same order.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/line_writer.hpp"
#include "shell/lossy_queue.hpp"

using kv::shell::EventQueue;
using kv::shell::LineWriter;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        close_write();
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Reads from the pipe until `count` lines have come; gives up (with what came) when nothing more
// comes for a long time.
std::vector<std::string> read_lines(int fd, std::size_t count, std::string& held) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        if (const auto end = held.find('\n'); end != std::string::npos) {
            lines.push_back(held.substr(0, end));
            held.erase(0, end + 1);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30'000) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        held.append(chunk, static_cast<std::size_t>(n));
    }
    return lines;
}

}  // namespace

// The pause after a write gathers events; a reply ends it and goes out with the events queued
// before it, in order. With a pause of an hour, nothing but the reply can end it in this test.
TEST(LineWriter, AReplyGoesOutAtOnceWithTheEventsBeforeIt) {
    Pipe pipe;
    LineWriter out(pipe.write, LineWriter::Options{std::chrono::hours(1), 256});
    out.start();
    std::string held;
    ASSERT_TRUE(out.write(LineWriter::Kind::event, {"e1"}));
    // Written at once: the writer thread was idle. Then it pauses.
    EXPECT_EQ(read_lines(pipe.read, 1, held), std::vector<std::string>{"e1"});
    out.write(LineWriter::Kind::event, {"e", "2"});
    out.write(LineWriter::Kind::lossy_event, {"e3"});
    // A reply large enough to be queued whole.
    const std::string body(100'000, 'x');
    out.write_reply("{\"id\":1,\"ok\":", body, "}");
    const auto lines = read_lines(pipe.read, 3, held);
    ASSERT_EQ(lines.size(), 3u) << "the reply waited for the pause";
    EXPECT_EQ(lines[0], "e2");
    EXPECT_EQ(lines[1], "e3");
    EXPECT_TRUE(lines[2] == "{\"id\":1,\"ok\":" + body + "}") << "the reply is not whole";
    out.write(LineWriter::Kind::reply, {"r2"});
    EXPECT_EQ(read_lines(pipe.read, 1, held), std::vector<std::string>{"r2"});
    out.stop();
}

// The reader stalls on a small pipe while 20,000 lossy events and 200 replies are handed in: every
// reply comes out, at most two rings' worth of events besides what the pipe held, the newest
// event among them, and every line in the order it was handed in.
TEST(LineWriter, LossyEventsStayBoundedWhileTheReaderStalls) {
    Pipe pipe;
    ASSERT_GE(fcntl(pipe.write, F_SETPIPE_SZ, 4096), 4096);
    constexpr std::size_t capacity = 256;
    LineWriter out(pipe.write, LineWriter::Options{1000us, capacity});
    out.start();
    constexpr int events = 20'000;
    for (int n = 0; n < events; ++n) {
        const std::string text = std::to_string(n);
        out.write(LineWriter::Kind::lossy_event, {"e", text});
        if (n % 100 == 99) out.write(LineWriter::Kind::reply, {"r", text});
    }
    std::vector<std::string> lines;
    std::thread reader([&] {
        std::string held;
        lines = read_lines(pipe.read, events + events / 100, held);
    });
    out.stop();
    pipe.close_write();
    reader.join();

    int replies = 0;
    int event_lines = 0;
    int last = -1;
    bool newest = false;
    for (const std::string& line : lines) {
        const int n = std::stoi(line.substr(1));
        // An event comes before the reply of its number, which follows it at once when handed in.
        const int order = 2 * n + (line[0] == 'r' ? 1 : 0);
        EXPECT_GT(order, last) << line;
        last = order;
        if (line[0] == 'r') {
            ++replies;
        } else {
            ++event_lines;
            newest = newest || n == events - 1;
        }
    }
    EXPECT_EQ(replies, events / 100);
    EXPECT_TRUE(newest);
    // The pipe holds at most 4096 / 3 lines; the ring and the write in progress one ring each.
    EXPECT_LE(event_lines, static_cast<int>(2 * capacity + 4096 / 3));
    EXPECT_EQ(out.dropped(), static_cast<std::uint64_t>(events - event_lines));
}

// Lines handed in from another thread while the writer thread stops, as the bridge's events
// come while its session ends, are all written before wait_written returns, in order: the last
// of them may come after the thread has taken its last look but while it still counts as
// running, and nothing else would write it. Many rounds, each stopping at a different moment of
// a run of events.
TEST(LineWriter, LinesHandedInWhileTheWriterStopsAreAllWritten) {
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        Pipe pipe;
        // Left behind, not destroyed, if a wait never ends: its thread still waits on it.
        auto* out = new LineWriter(pipe.write, LineWriter::Options{std::chrono::microseconds(round % 7 * 50), 256});
        out->start();
        std::vector<std::string> lines;
        std::thread reader([&] {
            std::string held;
            lines = read_lines(pipe.read, std::size_t(-1), held);
        });
        std::atomic<int> sent{0};
        std::atomic<bool> stopped{false};
        std::thread events([&] {
            // Events until the stop has returned, as from an io thread while the session ends;
            // each gives the other threads a turn, so that the queue does not outgrow the pipe.
            // None comes after it: a later line would be written by its caller, and with it one
            // left behind.
            while (!stopped.load() && sent.load() < 100'000) {
                out->write(LineWriter::Kind::event, {"e", std::to_string(sent.load())});
                sent.fetch_add(1);
                std::this_thread::yield();
            }
        });
        // The stop comes a little later in each round (0 to 0.4 ms after the events start), so
        // that the rounds meet the writer in its different states: the pause is the race's
        // spread, not a wait.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 13 * 37));
        out->stop();
        stopped = true;
        events.join();
        auto waited = std::async(std::launch::async, [out] { out->wait_written(); });
        if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": wait_written never returned, lines were left unwritten";
            new std::future<void>(std::move(waited));  // not waited for: its thread still waits
            pipe.close_write();
            reader.join();
            return;
        }
        delete out;
        pipe.close_write();
        reader.join();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(sent.load())) << "round " << round;
        for (std::size_t n = 0; n < lines.size(); ++n) ASSERT_EQ(lines[n], "e" + std::to_string(n)) << "round " << round;
    }
}

// The window's queue: lossy events keep their places among the kept ones; past the capacity the
// oldest lossy ones go, the kept ones never.
TEST(EventQueue, KeepsTheOrderAndDropsTheOldestLossyEvents) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> pushed;  // value, lossy
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"kept only", {{"a", false}, {"b", false}}, {"a", "b"}},
        {"interleaved", {{"1", true}, {"a", false}, {"2", true}, {"b", false}, {"3", true}}, {"1", "a", "2", "b", "3"}},
        {"past the capacity", {{"1", true}, {"a", false}, {"2", true}, {"3", true}, {"4", true}, {"b", false}, {"5", true}},
         {"a", "3", "4", "b", "5"}},
        {"lossy only, past the capacity", {{"1", true}, {"2", true}, {"3", true}, {"4", true}, {"5", true}}, {"3", "4", "5"}},
    };
    for (const Case& c : cases) {
        EventQueue<std::string> queue(3);
        // A first round taken before, so that places carry over from one batch to the next.
        queue.push("x", false);
        queue.push("y", true);
        std::vector<std::string> first;
        queue.take(first);
        EXPECT_EQ(first, (std::vector<std::string>{"x", "y"})) << c.name;
        bool was_empty = true;
        for (const auto& [value, lossy] : c.pushed) {
            EXPECT_EQ(queue.push(value, lossy), was_empty) << c.name;
            was_empty = false;
        }
        std::vector<std::string> taken;
        queue.take(taken);
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_TRUE(queue.empty()) << c.name;
    }
}
