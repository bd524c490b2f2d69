// The registry of open images: file name (exact, case-sensitive) to cache
// entry, with the reference counts the host holds. Thread-safe: every access
// to the map and to a refCount happens under the registry lock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Lock.h"

namespace vlm {

class ImageCache;
class Thread;

// Registers the file (or takes one more reference); the entry as an opaque
// handle, or null when the file cannot be probed or opened.
ImageCache* DoInitBitmap(const wchar_t* fileName);
// Drops one reference, destroying the entry with the last; true when the
// name was registered.
bool FreeBitmap(const wchar_t* fileName);
// The entry, without taking a reference; null when not registered.
ImageCache* FindEntry(const wchar_t* fileName);
// Width and height of a registered image; 0, 0 otherwise.
void GetImageSize(const wchar_t* fileName, float size[2]);
// The pyramid state of a registered image (see GetProxyState in VlmGDAL.h).
int32_t GetProxyState(const wchar_t* fileName, float* progress);
// Waits until a running background worker has ended (tear-down).
void WaitForWorker();

namespace detail {
// The process-wide registry lock: the map, every refCount, the worker handle
// and the storing of an entry's dataset.
RecursiveLock& RegistryLock();
// With the registry lock held: the first entry (in the map's order) whose
// pyramid is still to be built and whose dataset is open, or null.
ImageCache* FirstWaitingEntry();
// Number of registered names (for tests).
size_t RegisteredCount();
// The background worker's thread and whether it still runs; guarded by the
// registry lock, and owned by the registry so that unloading the library
// first stops and joins a worker that is still building.
struct WorkerHandle {
    std::unique_ptr<Thread> thread;
    bool running = false;
    // The entry whose proxy job runs, and whether its last reference was
    // dropped meanwhile: it has then left the map, and the worker destroys it
    // once the job has stopped, so that FreeBitmap never waits for a build.
    ImageCache* current = nullptr;
    bool currentFreed = false;
};
WorkerHandle& Worker();
}  // namespace detail

}  // namespace vlm
