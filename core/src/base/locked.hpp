#pragma once
// A value guarded by a blocking mutex. Hold the access object only for a copy, a lookup or a short
// edit, never across a suspension point.

#include <mutex>
#include <utility>

namespace kv::base {

template <class T>
class Locked {
public:
    class Access {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        Access(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Access lock() { return Access(mutex_, &value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace kv::base
