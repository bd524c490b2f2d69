// The worker loop and the proxy job of one entry.
#include "cache/ProxyWorker.h"

#include <memory>
#include <mutex>
#include <vector>

#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "extract/MosaicRead.h"
#include "extract/ReadRegionDirect.h"
#include "extract/SplitRead.h"
#include "extract/TileFillRead.h"
#include "platform/CurrentDirectory.h"
#include "platform/HostSettings.h"
#include "platform/Thread.h"
#include "raster/DatasetHandles.h"

namespace vlm {
namespace {

std::mutex hooksMutex;
detail::ProxyJobHooks jobHooks;

void RunHook(std::function<void(ImageCache&)> detail::ProxyJobHooks::*which, ImageCache& entry) {
    std::function<void(ImageCache&)> hook;
    {
        std::lock_guard<std::mutex> guard(hooksMutex);
        hook = jobHooks.*which;
    }
    if (hook) hook(entry);
}

void SetState(ImageCache& entry, ProxyState state) { entry.SetProxyState(state); }

// Whether the entry's pyramid keeps a copy of the image at full resolution:
// not where its local file serves such windows fast itself, which direct
// reads then take from it; always on a network drive, where every read of
// the file crosses the network.
bool KeepsFullResolution(ImageCache& entry) {
    const int32_t setting = ReadPyramidFullResolution();
    if (setting != kPyramidFullResolutionAuto) return setting == kPyramidFullResolutionAlways;
    const std::wstring& name = entry.openedPath.empty() ? entry.fileName : entry.openedPath;
    return IsOnNetworkDrive(name.c_str()) ||
           !ServesFullResolutionWindows(entry.Dataset(), entry.datasetLock);
}

// A build that threw: its level is released; after a few attempts the entry
// is served without a pyramid instead of being retried for ever.
void AbandonBuild(ImageCache& entry) {
    {
        std::lock_guard<std::mutex> guard(entry.buildingMutex);
        entry.building = nullptr;
    }
    if (entry.proxyUnderConstruction) {
        entry.proxyUnderConstruction->Close();
        entry.proxyUnderConstruction.reset();
    }
    if (++entry.buildFailures >= detail::kMaxBuildAttempts) {
        entry.proxyReady = true;
        SetState(entry, ProxyState::WithoutPyramid);
    } else {
        SetState(entry, ProxyState::Waiting);
    }
}

void WorkerMain() {
    for (;;) {
        ImageCache* entry = nullptr;
        {
            LockGuard guard(detail::RegistryLock());
            entry = detail::FirstWaitingEntry();
            if (entry == nullptr) {
                // Decided under the lock: a registration that completes
                // meanwhile either is found above or starts a new worker.
                detail::Worker().running = false;
                return;
            }
            entry->Lock();
            detail::Worker().current = entry;
            detail::Worker().currentFreed = false;
        }
        try {
            detail::ProxyJob(*entry);
        } catch (...) {
            try {
                AbandonBuild(*entry);
            } catch (...) {
            }
        }
        entry->Unlock();
        bool freed = false;
        {
            LockGuard guard(detail::RegistryLock());
            freed = detail::Worker().currentFreed;
            detail::Worker().current = nullptr;
            detail::Worker().currentFreed = false;
        }
        // Freed by the host during its job: no longer reachable from the map.
        if (freed) delete entry;
    }
}

}  // namespace

void StartWorker() {
    detail::WorkerHandle& worker = detail::Worker();
    if (worker.running) return;
    // A worker that ended has already left the registry for good; joining it
    // here is brief and frees its thread before the next one starts.
    if (worker.thread) {
        worker.thread->Join();
        worker.thread.reset();
    }
    worker.thread = Thread::Start(&WorkerMain, /*lowerPriority=*/true, "vlm-proxy");
    worker.running = worker.thread != nullptr;
}

void JoinWorker() {
    std::unique_ptr<Thread> thread;
    {
        LockGuard guard(detail::RegistryLock());
        thread = std::move(detail::Worker().thread);
    }
    if (thread) thread->Join();
}

namespace detail {

void SetProxyJobHooks(ProxyJobHooks hooks) {
    std::lock_guard<std::mutex> guard(hooksMutex);
    jobHooks = std::move(hooks);
}

void ProxyJob(ImageCache& entry) {
    if (entry.cancelled.load() || ReadHostSetting(kUseTmpFilesForProxyImages, 1) == 0) {
        entry.proxyReady = true;
        SetState(entry, ProxyState::WithoutPyramid);
        return;
    }
    RunHook(&ProxyJobHooks::beforeBuild, entry);
    entry.progress.done.store(0);
    entry.progress.total.store(0);
    entry.progress.startedAt.store(0);
    entry.progress.filledAt.store(0);
    entry.proxyUnderConstruction = std::make_unique<MapFileProxyBitmap>();
    {
        std::lock_guard<std::mutex> guard(entry.buildingMutex);
        entry.building = entry.proxyUnderConstruction.get();
        if (entry.cancelled.load()) entry.building->MarkClosed();
    }
    SetState(entry, ProxyState::Building);

    bool madeFile = false;
    {
        // The pyramid is drawn as every other bitmap of the image.
        const ImageRendering& rendering = entry.Rendering();
        // The fill reads through handles of its own, closed with the build.
        DatasetHandles handles;
        const std::wstring& name = entry.openedPath.empty() ? entry.fileName : entry.openedPath;
        handles.Open(name.c_str(), ReadProxyBuildThreads(), entry.width, entry.height,
                     static_cast<int>(entry.bandCount), /*mosaics=*/true);
        RegionReader reader;
        FillReaders parallel;
        if (handles.Count() == 0) {
            // Through the entry's dataset, shared with the host's reads.
            reader = DatasetRegionReader(entry.Dataset(), entry.datasetLock, &rendering);
        } else {
            // A VRT mosaic's rows are read from its sources' files, a JPEG
            // or DEFLATE GeoTIFF's by decoding its tiles.
            const std::shared_ptr<const FillMosaic> mosaic = DescribeFillMosaic(
                handles.Handle(0), entry.fillLocks[0], entry.pixelFormat, &rendering);
            const std::shared_ptr<const FillTiles> tiles =
                mosaic ? nullptr
                       : DescribeFillTiles(handles.Handle(0), entry.fillLocks[0],
                                           entry.pixelFormat, &rendering);
            const auto fillReader = [&](size_t k) {
                return tiles ? TileFillRegionReader(handles.Handle(k), entry.fillLocks[k],
                                                    &rendering, tiles)
                             : FillRegionReader(handles.Handle(k), entry.fillLocks[k],
                                                &rendering, mosaic);
            };
            reader = fillReader(0);
            // On one thread the single reader's bands follow the blocks too:
            // its reads then decode the tiles they meet, each once.
            parallel.blockRows = handles.BlockRows();
            parallel.blockColumns = handles.BlockColumns();
            if (handles.Count() >= 2) {
                for (size_t k = 0; k < handles.Count(); ++k)
                    parallel.readers.push_back(fillReader(k));
                if (mosaic) parallel.sourceBlockRows = mosaic->sourceBlockRows;
            }
        }
        entry.spaceCountAtBuild.store(detail::TempSpaceFreedCount());
        const bool fullResolution = KeepsFullResolution(entry);
        madeFile = entry.proxyUnderConstruction->BuildProxy(reader, entry.pixelFormat, entry.width,
                                                 entry.height, entry.width, entry.height,
                                                 &entry.progress, std::move(parallel),
                                                 rendering.alphaWeighted, fullResolution);
    }
    RunHook(&ProxyJobHooks::afterBuild, entry);

    if (entry.proxyUnderConstruction->LackedSpace() && !entry.cancelled.load()) {
        // Nothing published: the build is tried again once space is freed.
        LockGuard guard(entry.entryLock);
        {
            std::lock_guard<std::mutex> buildingGuard(entry.buildingMutex);
            entry.building = nullptr;
        }
        entry.proxyUnderConstruction->Close();
        entry.proxyUnderConstruction.reset();
        entry.waitsForSpace.store(true);
        SetState(entry, ProxyState::Waiting);
        return;
    }
    entry.waitsForSpace.store(false);

    LockGuard guard(entry.entryLock);
    {
        std::lock_guard<std::mutex> buildingGuard(entry.buildingMutex);
        entry.building = nullptr;
    }
    entry.readyProxy = std::move(entry.proxyUnderConstruction);
    entry.PublishReadyProxy();
    entry.proxyReady = true;
    // An image too large for a full-resolution level has its first valid
    // level further down.
    bool anyValid = false;
    for (const MapFileProxyBitmap* level = entry.readyProxy.get(); level != nullptr && !anyValid;
         level = level->Next())
        anyValid = level->IsValid();
    SetState(entry, anyValid ? ProxyState::Ready : ProxyState::WithoutPyramid);
    // A build that failed has given its files back: others may fit now (the
    // worker, running, finds them itself).
    if (!anyValid && madeFile) detail::NoteTempSpaceFreed(/*startWorker=*/false);
}

}  // namespace detail

}  // namespace vlm
