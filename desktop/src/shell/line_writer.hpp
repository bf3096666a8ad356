#pragma once
// The lines of the bridge's standard output: replies and events of concurrent calls queued under
// a short lock and written many to a system call, a reply that the front end waits for without
// delay, events of the lossy kind bounded however slowly the front end reads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/lossy_queue.hpp"

namespace kv::shell {

// Writes lines to one descriptor. Lines of concurrent writers never interleave and go out in the
// order they were handed in (less the lossy events dropped, below). While the writer thread runs
// (from start() to stop()) it writes everything queued with one write(2) when it can: a reply at
// once, with the lines queued before it; other lines at once when the thread was idle, and
// otherwise after a short pause following its last write, so that under load many lines share a
// system call. A reply that others will follow soon (one of a burst of calls) may wait for the
// pause as well. Without the thread, the caller writes the queue itself. Lossy events wait at most `lossy_capacity` at a time, besides those
// of the write in progress; a newer one pushes out the oldest. Replies and other events are
// never dropped.
class LineWriter {
public:
    enum class Kind { reply, event, lossy_event };
    struct Options {
        // How long events may gather after a write.
        std::chrono::microseconds pause{1000};
        std::size_t lossy_capacity = lossy_event_capacity;
    };

    explicit LineWriter(int fd) : LineWriter(fd, Options{}) {}
    LineWriter(int fd, Options options);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues the concatenation of the parts, and a newline, as one line. False when a write has
    // failed (a line queued for another writer counts as written; the failure shows at the end).
    bool write(Kind kind, std::initializer_list<std::string_view> parts);
    // A reply of head, text and tail, where a long text (a reply with a large response body) is
    // queued as it is, not copied. `more_coming`: other replies will follow soon, so this one may
    // wait for the pause.
    bool write_reply(std::string_view head, std::string text, std::string_view tail, bool more_coming = false);

    // The writer thread, from now on.
    void start();
    // Ends the writer thread after it has written everything queued.
    void stop();
    // Waits until no line is queued or being written.
    void wait_written();
    bool failed();
    // Lossy events dropped so far.
    std::uint64_t dropped();

private:
    bool has_lines() const { return !pending_.empty() || !queued_.empty() || !lossy_.empty(); }
    // After a line is queued: wakes the writer thread, or writes the queue now.
    bool queued(std::unique_lock<std::mutex>& lock, Kind kind);
    // Writes the queue until it is empty; called with mutex_ held, which it lets go while
    // writing. False when a write failed.
    bool drain(std::unique_lock<std::mutex>& lock);
    // Writes the batch taken by drain(), the lossy events in their places.
    bool write_batch(std::uint64_t begin);
    void loop();

    const int fd_;
    const Options options_;
    std::mutex mutex_;
    std::condition_variable written_;  // a writer finished (the queue is empty)
    std::condition_variable wake_;     // lines for the idle writer thread, a reply during its pause, or stop
    std::string pending_;              // lines queued, each ending in '\n'
    std::vector<std::string> queued_;  // texts queued whole, in order, before pending_ (which then
                                       // holds the rest of their line)
    LossyQueue<std::string> lossy_;    // lossy event lines; a place counts bytes of the others
    std::uint64_t queued_bytes_ = 0;   // bytes of queued_ and pending_ lines handed in so far
    std::uint64_t taken_bytes_ = 0;    // of those, the bytes taken for writing
    bool reply_waits_ = false;         // a reply is queued: no pause before it goes out
    bool writing_ = false;             // a caller or the writer thread is writing the queue
    std::thread thread_;
    bool running_ = false;
    bool idle_ = false;     // the writer thread waits for lines
    bool pausing_ = false;  // the writer thread pauses after a write
    bool stop_ = false;
    bool failed_ = false;
    // The buffers being written; swapped with the queue's own, so that both keep their room.
    std::string batch_;
    std::vector<std::string> whole_batch_;
    LossyQueue<std::string> lossy_batch_;
    std::string merged_;
};

}  // namespace kv::shell
