#pragma once
// Events that the front end may miss (the mock server's traffic lines): a shell holds a bounded
// number of them unread, the newest, and a front end that reads too slowly loses the oldest.
// Whoever emits them never waits, and the memory they hold stays bounded however slow the reader.
// Each queued value keeps its place among the shell's other lines or events, so that what is
// delivered keeps the order in which it was emitted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace kv::shell {

// Unread events of that kind that a shell holds for its front end.
inline constexpr std::size_t lossy_event_capacity = 256;

// A ring of at most `capacity` values, oldest first. Each value carries its place: the number of
// items of the other stream (the lines or events that are never dropped) queued before it, so
// that it goes out right before that stream's item of that number.
template <class T>
class LossyQueue {
public:
    explicit LossyQueue(std::size_t capacity = lossy_event_capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

    // The slot of a new value at `place` (places never decrease from one push to the next). When
    // the ring is full its oldest value is dropped and the slot reused: a slot keeps the room of
    // the value it last held, so that a ring in use allocates nothing.
    T& push(std::uint64_t place) {
        if (count_ == slots_.size()) {
            first_ = (first_ + 1) % slots_.size();
            --count_;
            ++dropped_;
        }
        Slot& slot = slots_[(first_ + count_) % slots_.size()];
        ++count_;
        slot.place = place;
        return slot.value;
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th oldest value and its place.
    T& operator[](std::size_t i) { return slots_[(first_ + i) % slots_.size()].value; }
    std::uint64_t place(std::size_t i) const { return slots_[(first_ + i) % slots_.size()].place; }
    // Values dropped to make room, since the ring was made.
    std::uint64_t dropped() const { return dropped_; }

    // Empties the ring; the slots keep their room.
    void clear() {
        first_ = 0;
        count_ = 0;
    }
    // Exchanges the values (not the counts of dropped ones) with another ring.
    void swap_values(LossyQueue& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(first_, other.first_);
        std::swap(count_, other.count_);
    }
    // Calls `fn` on every slot, the empty ones too (to give back the room of large values).
    template <class Fn>
    void for_each_slot(Fn&& fn) {
        for (Slot& slot : slots_) fn(slot.value);
    }

private:
    struct Slot {
        std::uint64_t place = 0;
        T value{};
    };
    std::vector<Slot> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;
};

// Events waiting to be delivered, in the order they were queued: the lossy ones in a LossyQueue,
// the others all kept.
template <class T>
class EventQueue {
public:
    explicit EventQueue(std::size_t lossy_capacity = lossy_event_capacity) : lossy_(lossy_capacity) {}

    // Queues a value; true when the queue was empty before.
    bool push(T value, bool lossy) {
        const bool was_empty = empty();
        if (lossy) {
            lossy_.push(kept_taken_ + kept_.size()) = std::move(value);
        } else {
            kept_.push_back(std::move(value));
        }
        return was_empty;
    }

    bool empty() const { return kept_.empty() && lossy_.empty(); }

    // Moves every queued value to the end of `out`, in order; the queue is empty afterwards.
    void take(std::vector<T>& out) {
        out.reserve(out.size() + kept_.size() + lossy_.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            for (; next < lossy_.size() && lossy_.place(next) <= kept_taken_ + i; ++next) {
                out.push_back(std::move(lossy_[next]));
            }
            out.push_back(std::move(kept_[i]));
        }
        for (; next < lossy_.size(); ++next) out.push_back(std::move(lossy_[next]));
        kept_taken_ += kept_.size();
        kept_.clear();
        lossy_.clear();
    }

    void clear() {
        kept_taken_ += kept_.size();
        kept_.clear();
        lossy_.clear();
    }

    std::uint64_t dropped() const { return lossy_.dropped(); }

private:
    std::deque<T> kept_;
    // Kept values taken (or cleared) so far: the place of kept_.front().
    std::uint64_t kept_taken_ = 0;
    LossyQueue<T> lossy_;
};

}  // namespace kv::shell
