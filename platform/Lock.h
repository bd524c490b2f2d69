// Re-entrant lock used for every lock of the library: the worker takes an
// entry's lock again while it already holds it, so the lock must be recursive.
#pragma once

#include <mutex>

namespace vlm {

// A re-entrant mutual-exclusion lock. Thread-safe. Use it through
// std::lock_guard / std::unique_lock so it is released on every way out.
class RecursiveLock {
public:
    RecursiveLock() = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

using LockGuard = std::lock_guard<RecursiveLock>;

}  // namespace vlm
