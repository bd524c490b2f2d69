// Cache entries: loading an image's properties and closing its resources.
#include "cache/ImageCache.h"

#include "raster/ProbeImageFile.h"
#include "raster/RasterDataset.h"

namespace vlm {

ImageCache::ImageCache() = default;

ImageCache::~ImageCache() {
    CloseEntry();
    for (BitmapSlot& slot : slots) slot.Clear();
}

bool ImageCache::LoadInfo() {
    const char* shortDescr = "";
    const char* longDescr = "";
    const bool loaded = ProbeImageFile(fileName.c_str(), &width, &height, &bandCount, &shortDescr,
                                       &longDescr, &isTwoColour, &pixelFormat);
    if (shortDescr != nullptr) driverShortName = shortDescr;
    if (longDescr != nullptr) driverLongName = longDescr;
    infoLoaded = loaded;
    return loaded;
}

void ImageCache::CancelBuild() {
    cancelled.store(true);
    std::lock_guard<std::mutex> guard(buildingMutex);
    if (building != nullptr) building->MarkClosed();
}

void ImageCache::CloseEntry() {
    {
        LockGuard guard(entryLock);
        publishedProxy.store(nullptr, std::memory_order_release);
        if (readyProxy) {
            readyProxy->Close();
            readyProxy.reset();
        }
        if (proxyUnderConstruction) {
            proxyUnderConstruction->Close();
            proxyUnderConstruction.reset();
        }
        proxyReady = false;
    }
    readHandles.Close();
    readHandlesOpened = false;
    if (GDALDataset* open = dataset.load()) {
        LockGuard guard(datasetLock);
        CloseRasterDataset(open);
        dataset.store(nullptr);
    }
}

}  // namespace vlm
