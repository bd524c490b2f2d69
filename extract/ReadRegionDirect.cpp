// Direct region read: one buffer at its final size, resampled by GDAL band by
// band, with the bitmap object made over it before any pixel is written.
#include "extract/ReadRegionDirect.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/AveragedRead.h"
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

// Zeroes the buffer rows and columns of `part`.
void ClearPart(const PixelBufferInfo& info, const SplitPart& part) {
    const uint64_t pixelBytes = BytesPerPixel(info.pixelFormat);
    for (uint32_t row = part.row0; row < part.row1; ++row)
        std::memset(info.scan0 + uint64_t{row} * static_cast<uint64_t>(info.stride) +
                        part.column0 * pixelBytes,
                    0, static_cast<size_t>((part.column1 - part.column0) * pixelBytes));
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
    // helper k - 1; a part read on any of them gives the same bytes.
    std::vector<HelperHandle> handles{{dataset, &datasetLock}};
    handles.insert(handles.end(), helpers.begin(), helpers.begin() + (workers - 1));
    bool read = false;
    if (plan.averaged) {
        read = ReadAveraged(handles, plan, slot.info, rendering);
    } else {
        const PixelBufferInfo info = slot.info;
        WorkQueueOptions options;
        options.threadName = "vlm-read";
        // Each worker decodes the tiles of a plan with tiles through its own decoder.
        std::vector<std::unique_ptr<JpegTileDecoder>> decoders(workers);
        std::vector<uint8_t> failed(plan.parts.size(), 0);
        RunWorkQueue(
            workers, plan.parts.size(),
            [&](size_t worker, size_t part) {
                if (plan.tiles && !decoders[worker])
                    decoders[worker] = std::make_unique<JpegTileDecoder>(*plan.tiles);
                failed[part] = !ReadSplitPart(handles[worker].dataset, *handles[worker].lock,
                                              plan, plan.parts[part], info, rendering,
                                              decoders[worker].get());
                return true;
            },
            options);
        // A part that failed on a helper is read again on the entry's own
        // handle, over whatever the failed read left in its rows.
        read = true;
        if (plan.tiles && !decoders[0])
            decoders[0] = std::make_unique<JpegTileDecoder>(*plan.tiles);
        for (size_t part = 0; part < plan.parts.size() && read; ++part) {
            if (!failed[part]) continue;
            ClearPart(info, plan.parts[part]);
            read = ReadSplitPart(dataset, datasetLock, plan, plan.parts[part], info, rendering,
                                 decoders[0].get());
        }
    }
    if (read) return true;
    // What no handle could read is read once more in one piece, which then
    // reports what a read in one piece reports.
    slot.Clear();
    return ReadRegionDirect(slot, dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, nullptr,
                            rendering);
}

bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer,
                      const ImageRendering* rendering, bool* everyBandRead) {
    if (everyBandRead != nullptr) *everyBandRead = false;
    // An empty bitmap has nothing to draw, and GDAL would refuse the read.
    if (dataset == nullptr || bw == 0 || bh == 0) return false;
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, callerBuffer)) return false;

    SplitPlan averaged;
    if (PlanAveragedRead(dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, rendering, 1,
                         averaged)) {
        const bool allRead =
            ReadAveraged({{dataset, &datasetLock}}, averaged, slot.info, rendering);
        if (everyBandRead != nullptr) *everyBandRead = allRead;
        return true;
    }
    const bool allRead = PackRegion(dataset, datasetLock, slot.info, x, y, w, h, rendering);
    if (everyBandRead != nullptr) *everyBandRead = allRead;
    return true;
}

bool PackRegion(GDALDataset* dataset, RecursiveLock& datasetLock, const PixelBufferInfo& info,
                uint32_t x, uint32_t y, uint32_t w, uint32_t h, const ImageRendering* rendering,
                GDALDataset* readFrom, const SourceWindow* window) {
    // An overview's bands are read all at once only; their channels follow
    // the image's bands.
    if (readFrom != nullptr && readFrom != dataset)
        return PackBandsTogether(datasetLock, dataset, info, x, y, w, h, window, readFrom);
    // In index order into the zeroed buffer: a channel no band writes stays
    // 0, and of two bands writing the same channel the later one wins.
    bool allRead = true;
    if (!PackBandsTogether(datasetLock, dataset, info, x, y, w, h, window)) {
        int bandCount = 0;
        {
            LockGuard guard(datasetLock);
            bandCount = dataset->GetRasterCount();
        }
        for (int i = 1; i <= bandCount; ++i) {
            GDALRasterBand* band = nullptr;
            {
                LockGuard guard(datasetLock);
                band = dataset->GetRasterBand(i);
            }
            if (band == nullptr) continue;
            const bool read =
                window != nullptr
                    ? PackBandWindow(datasetLock, band, info, *window, i, rendering)
                    : PackBand(datasetLock, band, info, x, y, w, h, i, rendering);
            if (!read) allRead = false;
        }
    }
    if (rendering != nullptr)
        PackMaskAlpha(datasetLock, dataset, info, x, y, w, h, rendering->maskBands, window);
    return allRead;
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

RegionReader FullScaleReaderOr(FullScaleRead own, uint32_t pixelFormat, GDALDataset* dataset,
                               RecursiveLock& lock, const ImageRendering* rendering) {
    RegionReader throughDataset = DatasetRegionReader(dataset, lock, rendering);
    return [own = std::move(own), pixelFormat, throughDataset](
               uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
               uint32_t format, uint8_t* buffer) {
        if (bw == w && bh == h && format == pixelFormat && own(x, y, w, h, buffer)) return true;
        return throughDataset(x, y, w, h, bw, bh, format, buffer);
    };
}

}  // namespace vlm
