#include "shell/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv::shell {

namespace {

// Writes all of the bytes, again after a partial write or one interrupted by a signal.
bool write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Room kept between batches; a larger buffer left by a burst is given back.
constexpr std::size_t kept_batch_room = 1 << 20;
constexpr std::size_t kept_line_room = 1 << 16;

// A text from this size on is queued as it is rather than copied into the queue, and written
// as it is.
constexpr std::size_t whole_text_size = std::size_t{1} << 16;

}  // namespace

LineWriter::LineWriter(int fd, Options options)
    : fd_(fd),
      options_(options),
      lossy_(options.lossy_capacity),
      lossy_batch_(options.lossy_capacity) {}

LineWriter::~LineWriter() { stop(); }

bool LineWriter::write(Kind kind, std::initializer_list<std::string_view> parts) {
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    if (kind == Kind::lossy_event) {
        std::string& line = lossy_.push(queued_bytes_);
        line.clear();
        for (const std::string_view part : parts) line += part;
        line += '\n';
    } else {
        const std::size_t before = pending_.size();
        for (const std::string_view part : parts) pending_ += part;
        pending_ += '\n';
        queued_bytes_ += pending_.size() - before;
    }
    return queued(lock, kind);
}

bool LineWriter::write_reply(std::string_view head, std::string text, std::string_view tail, bool more_coming) {
    std::unique_lock lock(mutex_);
    if (failed_) return false;
    queued_bytes_ += head.size() + text.size() + tail.size() + 1;
    pending_ += head;
    if (text.size() < whole_text_size) {
        pending_ += text;
    } else {
        queued_.push_back(std::move(pending_));
        queued_.push_back(std::move(text));
        pending_ = std::string();
    }
    pending_ += tail;
    pending_ += '\n';
    return queued(lock, more_coming ? Kind::event : Kind::reply);
}

bool LineWriter::queued(std::unique_lock<std::mutex>& lock, Kind kind) {
    if (running_) {
        if (kind == Kind::reply) {
            reply_waits_ = true;
            if (idle_ || pausing_) wake_.notify_one();
        } else if (idle_) {
            wake_.notify_one();
        }
        return true;
    }
    if (writing_) return true;  // the caller writing now takes this line with the rest
    return drain(lock);
}

bool LineWriter::drain(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    bool ok = true;
    while (has_lines()) {
        batch_.swap(pending_);
        whole_batch_.swap(queued_);
        lossy_batch_.swap_values(lossy_);
        const std::uint64_t begin = taken_bytes_;
        taken_bytes_ = queued_bytes_;
        reply_waits_ = false;
        lock.unlock();
        // Anything written through stdio goes out first.
        if (fd_ == STDOUT_FILENO) ok = std::fflush(stdout) == 0;
        ok = ok && write_batch(begin);
        whole_batch_.clear();
        batch_.clear();
        if (batch_.capacity() > kept_batch_room) batch_.shrink_to_fit();
        if (!lossy_batch_.empty()) {
            lossy_batch_.clear();
            lossy_batch_.for_each_slot([](std::string& line) {
                if (line.capacity() > kept_line_room) std::string().swap(line);
            });
        }
        lock.lock();
        if (!ok) {
            failed_ = true;
            pending_.clear();
            queued_.clear();
            lossy_.clear();
            break;
        }
    }
    writing_ = false;
    written_.notify_all();
    return ok;
}

bool LineWriter::write_batch(std::uint64_t begin) {
    if (lossy_batch_.empty()) {
        for (const std::string& text : whole_batch_) {
            if (!write_fully(fd_, text)) return false;
        }
        return write_fully(fd_, batch_);
    }
    // The lossy lines go between the others at their places; small pieces are gathered into one
    // buffer, a whole text is written as it is.
    bool ok = true;
    merged_.clear();
    const auto put = [&](std::string_view bytes) {
        if (bytes.size() < whole_text_size) {
            merged_ += bytes;
            return;
        }
        ok = ok && write_fully(fd_, merged_) && write_fully(fd_, bytes);
        merged_.clear();
    };
    std::size_t next = 0;
    std::uint64_t at = begin;
    const auto segment = [&](std::string_view text) {
        std::size_t from = 0;
        for (; next < lossy_batch_.size() && lossy_batch_.place(next) < at + text.size(); ++next) {
            const auto cut = static_cast<std::size_t>(std::max(lossy_batch_.place(next), at + from) - at);
            put(text.substr(from, cut - from));
            put(lossy_batch_[next]);
            from = cut;
        }
        put(text.substr(from));
        at += text.size();
    };
    for (const std::string& text : whole_batch_) segment(text);
    segment(batch_);
    for (; next < lossy_batch_.size(); ++next) put(lossy_batch_[next]);
    ok = ok && write_fully(fd_, merged_);
    if (merged_.capacity() > kept_batch_room) std::string().swap(merged_);
    return ok;
}

void LineWriter::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        wake_.wait(lock, [this] { return (has_lines() && !writing_) || stop_; });
        idle_ = false;
        if (has_lines() && !writing_) {
            drain(lock);
            // Events that come during the pause wait for it, and go out together after it; a
            // reply cuts it short, as does the end. 1,000,000 events of five calls through the
            // bridge (bench_bridge_calls): 0.1 writes per 1,000 events, 234 ms, CPU 185 ms with
            // the pause; 1.4 writes, 426 ms, CPU 350 ms without (medians of six, taskset -c 2,3).
            if (!reply_waits_ && !stop_) {
                pausing_ = true;
                wake_.wait_for(lock, options_.pause, [this] { return reply_waits_ || stop_; });
                pausing_ = false;
            }
            continue;
        }
        // At the end, a caller that was writing before this thread started takes the rest.
        if (stop_ && (!has_lines() || failed_ || writing_)) return;
    }
}

void LineWriter::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void LineWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::unique_lock lock(mutex_);
    running_ = false;
    // A line handed in after the thread's last look, while it still counted as running, was left
    // to it; from here on each caller writes its own, and this one writes what was left.
    if (!writing_ && !failed_ && has_lines()) drain(lock);
}

void LineWriter::wait_written() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return !writing_ && (!has_lines() || failed_); });
}

bool LineWriter::failed() {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::uint64_t LineWriter::dropped() {
    std::lock_guard lock(mutex_);
    return lossy_.dropped();
}

}  // namespace kv::shell
