// The registry of open images: file name (exact, case-sensitive) to cache
// entry, with the reference counts the host holds. Thread-safe: every access
// to the map and to a refCount happens under the registry lock, and the
// requests on one image run one at a time (ImageRequest), so that host
// threads sharing an image never use its dataset or slots at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Lock.h"

class GDALDataset;

namespace vlm {

class ImageCache;
class Thread;

// Registers the file (or takes one more reference); the entry as an opaque
// handle, or null when the file cannot be probed or opened. A name whose
// registration is still loading on another thread waits for that load and
// shares its outcome: the entry, or null with no reference kept.
ImageCache* DoInitBitmap(const wchar_t* fileName);
// Drops one reference, destroying the entry with the last; true when the
// name was registered.
bool FreeBitmap(const wchar_t* fileName);
// The entry, without taking a reference; null when not registered.
ImageCache* FindEntry(const wchar_t* fileName);
// One host request on a registered image, for as long as the object lives:
// the entry stays alive and no other request on the same image runs (a
// request waits for the one before it on that image, never for another
// image's). Entry() is null when the name is not registered, or its
// registration failed while this request waited for it.
class ImageRequest {
public:
    explicit ImageRequest(const wchar_t* fileName);
    ~ImageRequest();
    ImageRequest(const ImageRequest&) = delete;
    ImageRequest& operator=(const ImageRequest&) = delete;

    ImageCache* Entry() const { return usable_ ? entry_ : nullptr; }

private:
    ImageCache* entry_ = nullptr;  // pinned (users) while not null
    bool usable_ = false;
};

// Stores a dataset opened for an entry that held none (under the registry
// lock, since the worker's choice of entries reads it). Requires the entry's
// ImageRequest (or its loading).
void StoreDataset(ImageCache& entry, GDALDataset* dataset, std::wstring fullPath);
// Starts the worker unless it runs, for an entry whose dataset (and
// statistics) have just been set up.
void StartPyramid();

// Width and height of a registered image; 0, 0 otherwise.
void GetImageSize(const wchar_t* fileName, float size[2]);
// The pyramid state of a registered image (see GetProxyState in VlmGDAL.h).
int32_t GetProxyState(const wchar_t* fileName, float* progress);
// Cancels the running build and every waiting one: the worker stops the
// build at its next chunk and takes no other; the images' statistics stop
// too (tear-down). Images stay registered and are served by direct reads.
void CancelEveryBuild();
// Waits until a running background worker has ended (tear-down).
void WaitForWorker();

namespace detail {
// The process-wide registry lock: the map, every refCount, the worker handle
// and the storing of an entry's dataset.
RecursiveLock& RegistryLock();
// With the registry lock held: of the entries whose pyramid is still to be
// built and whose dataset is open, and that do not wait for space freed
// since their last build, the one the host asked for a picture last
// (NoteAskedForPicture); of those never asked, the first registered; null
// when none.
ImageCache* FirstWaitingEntry();
// Records that the host asked `entry` for a picture, now: its build, if it
// waits, is the next one the worker takes. Any thread.
void NoteAskedForPicture(ImageCache& entry);
// Temporary disk space came back (a pyramid closed, a failed build's files
// gone): builds that waited for space are tried again, the worker started
// for them when `startWorker` (never from the worker, which holds an
// entry's lock, taken after the registry's). Any thread.
void NoteTempSpaceFreed(bool startWorker = true);
// How many times space came back so far. Any thread.
uint64_t TempSpaceFreedCount();
// Number of registered names (for tests).
size_t RegisteredCount();
// Requests holding or waiting for the image's turn (its users), the
// registration loading it included; 0 when not registered (for tests that
// hold a request at a known point).
uint32_t RequestsOn(const wchar_t* fileName);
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
