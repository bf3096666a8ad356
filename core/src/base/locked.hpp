#pragma once
// Values guarded by a blocking mutex (Locked) or a reader-writer lock (SharedLocked). Hold
// the access object only for a copy, a lookup or a short edit, never across a suspension point.

#include <mutex>
#include <shared_mutex>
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

template <class T>
class SharedLocked {
public:
    class ReadAccess {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class SharedLocked;
        ReadAccess(std::shared_mutex& mutex, const T* value) : lock_(mutex), value_(value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };
    class WriteAccess {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class SharedLocked;
        WriteAccess(std::shared_mutex& mutex, T* value) : lock_(mutex), value_(value) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
    };

    SharedLocked() = default;
    explicit SharedLocked(T value) : value_(std::move(value)) {}
    SharedLocked(const SharedLocked&) = delete;
    SharedLocked& operator=(const SharedLocked&) = delete;

    ReadAccess read() const { return ReadAccess(mutex_, &value_); }
    WriteAccess write() { return WriteAccess(mutex_, &value_); }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace kv::base
