// The cache entry of one registered image: its identity and probed
// properties, its open dataset, five cached bitmaps and its proxy pyramid.
//
// Locks, always taken in this order: requestLock (held by each host request
// on this image, its registration's load included, so that the image's
// requests run one at a time), the registry lock (refCount, users,
// registration, and the dataset pointer when it is stored), entryLock
// (proxyReady, readyProxy, proxyUnderConstruction; held by the worker for a
// whole build), the levels' locks, datasetLock (each GDAL read of `dataset`
// and its closing).
// `buildingMutex` is a leaf guarding `building` only.
// No host request takes entryLock: the pyramid is published through an
// atomic pointer once its build is over and never written again, so a
// request made during a build is served as if there were no pyramid yet.
// The slots take no further lock: requestLock serialises the host's requests
// on the image and the worker never touches them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bitmap/BitmapSlot.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"
#include "platform/Lock.h"
#include "proxy/MapFileProxyBitmap.h"
#include "raster/DatasetHandles.h"
#include "raster/Rendering.h"

class GDALDataset;

namespace vlm {

class Thread;

// What GetProxyState reports for an entry.
enum class ProxyState : int32_t {
    NotRegistered = 0,
    Waiting = 1,
    Building = 2,
    Ready = 3,
    WithoutPyramid = 4,
};

class ImageCache {
public:
    ImageCache();
    // CloseEntry, then the slots are released.
    ~ImageCache();
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // Fills the names, sizes, band count, two-colour flag and pixel format
    // from the file named by `fileName`; false when the file does not probe.
    // Reads the stretch and nodata settings first: they decide the pixel
    // format and every bitmap of the image from now on.
    bool LoadInfo();
    // Once the dataset is open: works out the bands' stretches, when the
    // stretch setting asks for them, on a thread of its own (a sampled pass,
    // but never one on the host's thread). Later calls do nothing.
    void StartStatistics();
    // How the image's samples are drawn. Waits for the statistics that
    // StartStatistics began; a cancelled entry gets no stretch.
    const ImageRendering& Rendering();
    // Stops the statistics at their next step and waits for their thread
    // (with `wait` false lets it end by itself: for the library's unloading);
    // the image is then drawn without a stretch.
    void StopStatistics(bool wait = true);
    // Releases both pyramids and the dataset; the entry stays usable.
    void CloseEntry();
    // Stops a pyramid build of this entry at its next chunk or row, without
    // waiting for entryLock (so that freeing the image need not wait a build).
    void CancelBuild();

    // Sets proxyState (the worker does) and wakes every WaitWhileBuilding.
    void SetProxyState(ProxyState state);
    // Waits until proxyState is no longer Building or the BuildClock time
    // `deadline` has come; true when the build had ended by then. Takes no
    // lock the worker holds.
    bool WaitWhileBuilding(int64_t deadline);

    void Lock() { entryLock.lock(); }
    void Unlock() { entryLock.unlock(); }

    // The top level of the published pyramid, or null before the build is
    // over; readable from any thread without a lock. Only the worker
    // publishes (after the build), only CloseEntry withdraws it.
    const MapFileProxyBitmap* PublishedProxy() const {
        return publishedProxy.load(std::memory_order_acquire);
    }
    // With entryLock held: readyProxy becomes the published pyramid.
    void PublishReadyProxy() { publishedProxy.store(readyProxy.get(), std::memory_order_release); }

    GDALDataset* Dataset() const { return dataset.load(); }
    // Stores a dataset the entry owns from now on (under the registry lock).
    void SetDataset(GDALDataset* opened) { dataset.store(opened); }

    std::wstring fileName;
    std::string driverShortName;
    std::string driverLongName;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bandCount = 0;
    uint32_t refCount = 0;  // registry lock
    // Requests holding or waiting for requestLock; the entry is destroyed only
    // once both this and refCount are 0 (registry lock).
    uint32_t users = 0;
    // Where its registration's load stands (registry lock): others see the
    // entry as an image only once it is Loaded.
    enum class Registration { Loading, Loaded, Failed };
    Registration registration = Registration::Loading;
    // Its place in the order of registrations (registry lock), and when the
    // host last asked it for a picture (a count of such requests; 0 for
    // never): the worker builds the image asked for last first.
    uint64_t registrationOrder = 0;
    std::atomic<uint64_t> lastAsked{0};
    // Its build found the temporary disk too full to leave the reserve: it
    // waits until space has been freed since `spaceCountAtBuild` (the count
    // of TempSpaceFreedCount when that build began). Written by the worker.
    std::atomic<bool> waitsForSpace{false};
    std::atomic<uint64_t> spaceCountAtBuild{0};
    bool isTwoColour = false;
    bool infoLoaded = false;
    uint32_t pixelFormat = 0;

    // entryLock
    bool proxyReady = false;
    std::unique_ptr<MapFileProxyBitmap> readyProxy;
    std::unique_ptr<MapFileProxyBitmap> proxyUnderConstruction;
    int buildFailures = 0;

    std::array<BitmapSlot, 5> slots;
    // What served the last bitmap request; written by ExtractRegion only.
    BitmapSourceRecord lastSource;

    // The full path the dataset was opened from, written before the dataset
    // is stored (under the registry lock): the build opens its own handles
    // from it, whatever the current directory is by then.
    std::wstring openedPath;

    RecursiveLock requestLock;
    RecursiveLock entryLock;
    RecursiveLock datasetLock;
    // One per handle of a build's fill, each held around that handle's reads
    // as datasetLock is for `dataset` (no host thread ever takes them).
    std::array<RecursiveLock, kMaxProxyBuildThreads> fillLocks;

    // Handles a large direct read of a GeoTIFF is split over, beside
    // `dataset`; opened at the first such read, closed by CloseEntry. Used by
    // the host's calls for this image only, one at a time.
    static constexpr size_t kMaxDirectReadHelpers = kMaxDirectReadThreads - 1;
    DatasetHandles readHandles;
    bool readHandlesOpened = false;
    std::array<RecursiveLock, kMaxDirectReadHelpers> readLocks;

    // The level being built, for CancelBuild; set and cleared by the worker.
    std::mutex buildingMutex;
    MapFileProxyBitmap* building = nullptr;  // buildingMutex
    std::atomic<bool> cancelled{false};

    // Set by LoadInfo; the stretches by the statistics thread before it
    // signals `renderingReady`. Read through Rendering() only.
    ImageRendering rendering;

    // Read by GetProxyState without any lock.
    std::atomic<int32_t> proxyState{static_cast<int32_t>(ProxyState::Waiting)};
    BuildProgress progress;

private:
    // A leaf: held only to wait for, and to announce, a change of proxyState.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    // A leaf: guards the three fields below it and rendering.bands.
    std::mutex renderingMutex;
    std::condition_variable renderingReady;
    bool statisticsStarted = false;
    bool statisticsPending = false;
    std::unique_ptr<Thread> statisticsThread;
    std::atomic<bool> stopStatistics{false};

    std::atomic<const MapFileProxyBitmap*> publishedProxy{nullptr};
    std::atomic<GDALDataset*> dataset{nullptr};
};

namespace detail {
// For tests, to hold the statistics at a known point: `started` runs on the
// statistics thread as it starts, before it takes any lock; `waiting` on a
// thread that is about to wait for them in Rendering() (with the entry's
// rendering lock held: it must not wait itself). Null for none.
void SetStatisticsHooks(std::function<void()> started, std::function<void()> waiting);
}  // namespace detail

}  // namespace vlm
