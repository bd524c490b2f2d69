// Cache entries: loading an image's properties and closing its resources.
#include "cache/ImageCache.h"

#include <chrono>

#include "cache/BackgroundClose.h"
#include "platform/HostSettings.h"
#include "platform/Thread.h"
#include "raster/ProbeImageFile.h"
#include "raster/RasterDataset.h"

namespace vlm {
namespace {

std::mutex statisticsHooksMutex;
std::function<void()> startedHook;
std::function<void()> waitingHook;

// Copies the hook under the mutex and calls the copy after releasing it, so a hook may block or
// replace the hooks without deadlock, and a replacement cannot destroy one that is running.
void RunStatisticsHook(const std::function<void()>& which) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(statisticsHooksMutex);
        hook = which;
    }
    if (hook) hook();
}

}  // namespace

namespace detail {

void SetStatisticsHooks(std::function<void()> started, std::function<void()> waiting) {
    std::lock_guard<std::mutex> guard(statisticsHooksMutex);
    startedHook = std::move(started);
    waitingHook = std::move(waiting);
}

}  // namespace detail

ImageCache::ImageCache() = default;

ImageCache::~ImageCache() {
    CloseEntry();
    for (BitmapSlot& slot : slots) slot.Clear();
}

bool ImageCache::LoadInfo() {
    const char* shortDescr = "";
    const char* longDescr = "";
    // Starts from defaults so that a repeated load keeps nothing of the last; the settings go in
    // before the probe, which is handed the same structure.
    rendering = ImageRendering{};
    rendering.stretch = static_cast<StretchMode>(ReadStretchHighBitDepth());
    rendering.transparentNoData = ReadTransparentNoData();
    rendering.averagedReductions = ReadDirectReadAveraging();
    const bool loaded = ProbeImageFile(fileName.c_str(), &width, &height, &bandCount, &shortDescr,
                                       &longDescr, &isTwoColour, &pixelFormat, &rendering);
    // The names are kept even when the probe fails; assigning a null pointer to a std::string
    // would be undefined.
    if (shortDescr != nullptr) driverShortName = shortDescr;
    if (longDescr != nullptr) driverLongName = longDescr;
    infoLoaded = loaded;
    return loaded;
}

void ImageCache::StartStatistics() {
    std::lock_guard<std::mutex> guard(renderingMutex);
    if (statisticsStarted) return;
    // Set before the checks below, so a call made without an open dataset uses up the entry's only
    // start: the dataset must be stored first.
    statisticsStarted = true;
    GDALDataset* open = dataset.load();
    if (rendering.stretch == StretchMode::None || open == nullptr) return;
    // Set while the mutex is held: the thread needs that mutex to clear the flag, so it cannot
    // finish before statisticsThread is assigned.
    statisticsPending = true;
    // Nobody reads the dataset before the statistics are in: requests and the
    // pyramid build wait for them (Rendering). The lock is for CloseEntry.
    statisticsThread = Thread::Start(
        [this, open] {
            RunStatisticsHook(startedHook);
            const auto keepGoing = [this] { return !cancelled.load() && !stopStatistics.load(); };
            std::vector<BandStretch> bands;
            {
                LockGuard lock(datasetLock);
                bands = ComputeImageStretch(open, pixelFormat, rendering.stretch, keepGoing);
            }
            std::lock_guard<std::mutex> done(renderingMutex);
            rendering.bands = std::move(bands);
            // Cleared after an early stop too, or the waiters in Rendering would never wake.
            statisticsPending = false;
            renderingReady.notify_all();
        },
        /*lowerPriority=*/false, "vlm-stats");
    // Without a thread the image is drawn unstretched rather than not at all.
    if (!statisticsThread) statisticsPending = false;
}

const ImageRendering& ImageCache::Rendering() {
    std::unique_lock<std::mutex> guard(renderingMutex);
    if (statisticsPending) RunStatisticsHook(waitingHook);
    renderingReady.wait(guard, [this] { return !statisticsPending; });
    return rendering;
}

void ImageCache::StopStatistics(bool wait) {
    // They read the dataset: they stop at their next step.
    stopStatistics.store(true);
    std::unique_ptr<Thread> thread;
    {
        std::lock_guard<std::mutex> guard(renderingMutex);
        // Taken out under the mutex but joined after its release, because the thread needs the
        // same mutex to finish. A second caller finds null and returns.
        thread = std::move(statisticsThread);
    }
    if (!thread) return;
    if (wait) {
        thread->Join();
    } else {
        thread->Detach();
    }
}

void ImageCache::CancelBuild() {
    // Set before buildingMutex is taken: ProxyJob stores `building` under that mutex and then
    // checks this flag, so whichever side comes first, the level gets marked closed.
    cancelled.store(true);
    std::lock_guard<std::mutex> guard(buildingMutex);
    if (building != nullptr) building->MarkClosed();
}

void ImageCache::CloseEntry() {
    {
        LockGuard guard(entryLock);
        // Withdrawn before the pyramid is handed away, so later requests find null instead of a
        // level being released.
        publishedProxy.store(nullptr, std::memory_order_release);
        // Its views and files are released off this thread (the host's, in
        // FreeBitmap), since that takes time in proportion to their size.
        CloseInBackground(std::move(readyProxy));
        if (proxyUnderConstruction) {
            proxyUnderConstruction->Close();
            proxyUnderConstruction.reset();
        }
        proxyReady = false;
    }
    // Must precede closing the dataset, whose raw pointer the statistics thread holds.
    StopStatistics();
    readHandles.Close();
    readHandlesOpened = false;
    if (GDALDataset* open = dataset.load()) {
        LockGuard guard(datasetLock);
        CloseRasterDataset(open);
        dataset.store(nullptr);
    }
}

void ImageCache::SetProxyState(ProxyState state) {
    {
        // Without the mutex, the change could fall between a waiter's check and its sleep, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> guard(stateMutex);
        proxyState.store(static_cast<int32_t>(state));
    }
    stateChanged.notify_all();
}

bool ImageCache::WaitWhileBuilding(int64_t deadline) {
    const auto building = [this] {
        return proxyState.load() == static_cast<int32_t>(ProxyState::Building);
    };
    std::unique_lock<std::mutex> lock(stateMutex);
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
    stateChanged.wait_until(lock, until, [&] { return !building(); });
    // Checked again, so a build ending right at the deadline counts. True does not promise a
    // pyramid: a failed build also leaves Building, for Waiting or WithoutPyramid.
    return !building();
}

}  // namespace vlm
