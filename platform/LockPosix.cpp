// RecursiveLock on POSIX: a std::recursive_mutex built in the lock's storage.
#include "platform/Lock.h"

#include <new>

namespace vlm {
namespace {
// The mutex lives in raw bytes inside the lock object, so its fit is checked at compile time and
// its lifetime is run by hand from constructor to destructor.
static_assert(sizeof(std::recursive_mutex) <= RecursiveLock::kStorageSize, "lock storage");
static_assert(alignof(std::recursive_mutex) <= 16, "lock alignment");

std::recursive_mutex& MutexIn(unsigned char* storage) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() { new (storage_) std::recursive_mutex(); }

RecursiveLock::~RecursiveLock() {
    using Mutex = std::recursive_mutex;
    // A byte array destroys nothing by itself, so the mutex is ended here; no thread may still
    // hold it.
    MutexIn(storage_).~Mutex();
}

void RecursiveLock::lock() { MutexIn(storage_).lock(); }
void RecursiveLock::unlock() { MutexIn(storage_).unlock(); }
bool RecursiveLock::try_lock() { return MutexIn(storage_).try_lock(); }

}  // namespace vlm
