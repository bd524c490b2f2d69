// RecursiveLock on Windows: a CRITICAL_SECTION (re-entrant by nature) held in
// the lock's storage.
#include "platform/Lock.h"

#include <windows.h>

#include <new>

namespace vlm {
namespace {
// The section is built in the lock's own bytes once these checks prove that it fits, and each
// operation then reaches it through SectionIn.
static_assert(sizeof(CRITICAL_SECTION) <= RecursiveLock::kStorageSize, "lock storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "lock alignment");

CRITICAL_SECTION* SectionIn(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

RecursiveLock::RecursiveLock() {
    auto* section = new (storage_) CRITICAL_SECTION;
    // Placement new only starts the object's lifetime; the section cannot be entered before this
    // call.
    InitializeCriticalSection(section);
}

RecursiveLock::~RecursiveLock() { DeleteCriticalSection(SectionIn(storage_)); }

void RecursiveLock::lock() { EnterCriticalSection(SectionIn(storage_)); }
void RecursiveLock::unlock() { LeaveCriticalSection(SectionIn(storage_)); }
// Also succeeds when the calling thread already owns the section, adding a level that needs its
// own unlock.
bool RecursiveLock::try_lock() { return TryEnterCriticalSection(SectionIn(storage_)) != FALSE; }

}  // namespace vlm
