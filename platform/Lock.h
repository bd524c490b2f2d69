// Re-entrant lock used for every lock of the library: the worker takes an
// entry's lock again while it already holds it, so the lock must be recursive.
#pragma once

#include <cstddef>
#include <mutex>

namespace vlm {

// A re-entrant mutual-exclusion lock: a recursive mutex on POSIX, a
// CRITICAL_SECTION on Windows. Thread-safe. Use it through std::lock_guard /
// std::unique_lock so it is released on every way out.
class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock();
    void unlock();
    bool try_lock();

    // Room for the system's lock object, held in place (it must not move).
    static constexpr size_t kStorageSize = 64;

private:
    alignas(16) unsigned char storage_[kStorageSize];
};

using LockGuard = std::lock_guard<RecursiveLock>;

}  // namespace vlm
