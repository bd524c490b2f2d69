// Direct region read: one buffer at its final size, resampled by GDAL band by
// band, with the bitmap object made over it before any pixel is written.
#include "extract/ReadRegionDirect.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/SplitRead.h"
#include "proxy/WorkQueue.h"

namespace vlm {

namespace {

// The buffer, its description, the bitmap object over it and the region, as
// both reads begin; false when the buffer cannot be had.
bool PrepareSlot(BitmapSlot& slot, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw,
                 uint32_t bh, uint32_t pixelFormat, uint8_t* callerBuffer) {
    // Worked out in 64 bits: the host sizes buffers in 32 bits and reads the
    // stride as a signed value, so anything reaching 2^31 bytes is refused
    // rather than allowed to wrap.
    const uint64_t stride = RowStride(pixelFormat, bw);
    const uint64_t bytes = stride * bh;
    if (bytes > kMaxBufferBytes) return false;

    uint8_t* buffer = callerBuffer;
    if (buffer == nullptr) {
        buffer = AllocatePixelBuffer(bytes);
        if (buffer == nullptr) return false;
    }

    slot.ownsBuffer = callerBuffer == nullptr;
    slot.info.scan0 = buffer;
    slot.info.width = bw;
    slot.info.height = bh;
    slot.info.stride = static_cast<int32_t>(stride);
    slot.info.pixelFormat = pixelFormat;
    // Null when GDI+ has no memory: the slot keeps the buffer, is never
    // served from, and is released at its next Clear.
    slot.bitmap = new Gdiplus::Bitmap(static_cast<int32_t>(bw), static_cast<int32_t>(bh),
                                      static_cast<int32_t>(stride),
                                      static_cast<Gdiplus::PixelFormat>(pixelFormat), buffer);
    std::memset(buffer, 0, static_cast<size_t>(bytes));
    slot.regionX = x;
    slot.regionY = y;
    slot.regionWidth = w;
    slot.regionHeight = h;
    return true;
}

}  // namespace

bool ReadRegionDirectSplit(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                           const std::vector<HelperHandle>& helpers, const SplitPlan& plan,
                           uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw,
                           uint32_t bh, uint32_t pixelFormat,
                           const ImageRendering* rendering) {
    const size_t workers = std::min({helpers.size() + 1, plan.maxWorkers, plan.parts.size()});
    if (workers < 2)
        return ReadRegionDirect(slot, dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat,
                                nullptr, rendering);
    if (dataset == nullptr || bw == 0 || bh == 0) return false;
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, nullptr)) return false;

    // Worker 0 (the calling thread) reads through `dataset`, worker k through
    // helper k - 1; a part read on any of them gives the same bytes. A part
    // whose read fails keeps its zeros, as a band that cannot be read does.
    const PixelBufferInfo info = slot.info;
    WorkQueueOptions options;
    options.threadName = "vlm-read";
    // Each worker decodes the tiles of a plan with tiles through its own decoder.
    std::vector<std::unique_ptr<JpegTileDecoder>> decoders(workers);
    RunWorkQueue(
        workers, plan.parts.size(),
        [&](size_t worker, size_t part) {
            GDALDataset* handle = worker == 0 ? dataset : helpers[worker - 1].dataset;
            RecursiveLock& lock = worker == 0 ? datasetLock : *helpers[worker - 1].lock;
            if (plan.tiles && !decoders[worker])
                decoders[worker] = std::make_unique<JpegTileDecoder>(*plan.tiles);
            ReadSplitPart(handle, lock, plan, plan.parts[part], info, rendering,
                          decoders[worker].get());
            return true;
        },
        options);
    return true;
}

bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer,
                      const ImageRendering* rendering, bool* everyBandRead) {
    if (everyBandRead != nullptr) *everyBandRead = false;
    // An empty bitmap has nothing to draw, and GDAL would refuse the read.
    if (dataset == nullptr || bw == 0 || bh == 0) return false;
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, callerBuffer)) return false;

    // In index order into the zeroed buffer: a channel no band writes stays
    // 0, and of two bands writing the same channel the later one wins.
    bool allRead = true;
    if (!PackBandsTogether(datasetLock, dataset, slot.info, x, y, w, h)) {
        const int bandCount = dataset->GetRasterCount();
        for (int i = 1; i <= bandCount; ++i) {
            GDALRasterBand* band = dataset->GetRasterBand(i);
            if (band != nullptr &&
                !PackBand(datasetLock, band, slot.info, x, y, w, h, i, rendering))
                allRead = false;
        }
    }
    if (rendering != nullptr)
        PackMaskAlpha(datasetLock, dataset, slot.info, x, y, w, h, rendering->maskBands);
    if (everyBandRead != nullptr) *everyBandRead = allRead;
    return true;
}

RegionReader DatasetRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                                 const ImageRendering* rendering) {
    return [dataset, &lock, rendering](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw,
                                       uint32_t bh, uint32_t pixelFormat, uint8_t* buffer) {
        BitmapSlot strip;
        bool everyBandRead = false;
        return ReadRegionDirect(strip, dataset, lock, x, y, w, h, bw, bh, pixelFormat, buffer,
                                rendering, &everyBandRead) &&
               everyBandRead;
    };
}

}  // namespace vlm
