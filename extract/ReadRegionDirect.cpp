// Direct region read: one buffer at its final size, resampled by GDAL band by
// band, with the bitmap object made over it before any pixel is written.
#include "extract/ReadRegionDirect.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/SplitRead.h"
#include "platform/Thread.h"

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

// Runs `work`(worker, part) for every part, handing parts out in order to
// `workers` threads: the calling thread (worker 0) and helpers started for
// the read. A helper that cannot be started leaves its share to the others.
void RunParts(size_t workers, size_t parts, const std::function<void(size_t, size_t)>& work) {
    std::atomic<size_t> next{0};
    const auto worker = [&](size_t k) {
        for (size_t part; (part = next.fetch_add(1)) < parts;) {
            try {
                work(k, part);
            } catch (...) {
                // A part that cannot be read stays as zeros, like a failed band.
            }
        }
    };
    std::vector<std::unique_ptr<Thread>> threads;
    for (size_t k = 1; k < workers; ++k) {
        std::unique_ptr<Thread> thread =
            Thread::Start([&worker, k] { worker(k); }, /*lowerPriority=*/false, "vlm-read");
        if (thread) threads.push_back(std::move(thread));
    }
    worker(0);
    for (std::unique_ptr<Thread>& thread : threads) thread->Join();
}

}  // namespace

bool ReadRegionDirectSplit(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                           const std::vector<HelperHandle>& helpers, uint32_t x, uint32_t y,
                           uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                           uint32_t pixelFormat) {
    SplitPlan plan;
    if (helpers.empty() || uint64_t{w} * h < detail::kMinSplitSourcePixels ||
        !PlanSplitRead(dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, helpers.size() + 1,
                       plan))
        return ReadRegionDirect(slot, dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat,
                                nullptr);
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, nullptr)) return false;
    const size_t workers =
        std::min({helpers.size() + 1, plan.maxWorkers, plan.parts.size()});
    const PixelBufferInfo info = slot.info;
    RunParts(workers, plan.parts.size(), [&](size_t k, size_t part) {
        if (k == 0) {
            ReadSplitPart(dataset, datasetLock, plan, plan.parts[part], info);
        } else {
            ReadSplitPart(helpers[k - 1].dataset, *helpers[k - 1].lock, plan, plan.parts[part],
                          info);
        }
    });
    return true;
}

bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer) {
    // An empty bitmap has nothing to draw, and GDAL would refuse the read.
    if (dataset == nullptr || bw == 0 || bh == 0) return false;
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, callerBuffer)) return false;

    // In index order into the zeroed buffer: a channel no band writes stays
    // 0, and of two bands writing the same channel the later one wins.
    if (PackBandsTogether(datasetLock, dataset, slot.info, x, y, w, h)) return true;
    const int bandCount = dataset->GetRasterCount();
    for (int i = 1; i <= bandCount; ++i) {
        GDALRasterBand* band = dataset->GetRasterBand(i);
        if (band != nullptr) PackBand(datasetLock, band, slot.info, x, y, w, h, i);
    }
    return true;
}

}  // namespace vlm
