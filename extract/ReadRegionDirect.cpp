// Direct region read: one buffer at its final size, resampled by GDAL band by
// band, with the bitmap object made over it before any pixel is written.
#include "extract/ReadRegionDirect.h"

#include <algorithm>
#include <cstring>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "proxy/WorkQueue.h"

namespace vlm {

namespace {

// A banded read's threads take all bands of at least this many source rows
// at a time (or of one block row when that is more).
constexpr uint64_t kMinSourceRowsPerStep = 256;

// Buffer rows r0 .. r1 of the read of rows y .. y + h into bh rows, read
// through `dataset`: the source rows they sample, as the fractional window
// y + r0 h / bh .. y + r1 h / bh.
void ReadBand(GDALDataset* dataset, RecursiveLock& lock, const PixelBufferInfo& info, uint32_t x,
              uint32_t y, uint32_t w, uint32_t h, uint32_t r0, uint32_t r1,
              const ImageRendering* rendering) {
    const auto edge = [&](uint32_t r) {
        if (r == info.height) return static_cast<double>(y) + h;
        return static_cast<double>(y) +
               static_cast<double>(uint64_t{r} * h) / static_cast<double>(info.height);
    };
    // All bands of about one block row at a time: the blocks the first band
    // decodes (a pixel-interleaved file decodes every band's at once) are
    // then still in GDAL's cache when the other bands ask for them.
    int blockWidth = 0, blockHeight = 0;
    int bandCount = 0;
    {
        LockGuard guard(lock);
        bandCount = dataset->GetRasterCount();
        if (GDALRasterBand* first = dataset->GetRasterBand(1))
            first->GetBlockSize(&blockWidth, &blockHeight);
    }
    const uint64_t sourceRows = std::max<uint64_t>(static_cast<uint64_t>(std::max(blockHeight, 1)),
                                                   kMinSourceRowsPerStep);
    const uint32_t step = static_cast<uint32_t>(std::max<uint64_t>(
        1, std::min<uint64_t>(r1 - r0, (sourceRows * info.height + h - 1) / h)));
    for (uint32_t top = r0; top < r1; top += std::min(step, r1 - top)) {
        const uint32_t bottom = top + std::min(step, r1 - top);
        const SourceRows rows{edge(top), edge(bottom) - edge(top)};
        PixelBufferInfo part = info;
        part.scan0 = info.scan0 + uint64_t{top} * static_cast<uint64_t>(info.stride);
        part.height = bottom - top;
        if (!PackBandsTogether(lock, dataset, part, x, 0, w, 1, &rows)) {
            for (int i = 1; i <= bandCount; ++i) {
                GDALRasterBand* band = dataset->GetRasterBand(i);
                if (band != nullptr) PackBandRows(lock, band, part, x, w, rows, i, rendering);
            }
        }
        if (rendering != nullptr)
            PackMaskAlpha(lock, dataset, part, x, 0, w, 1, rendering->maskBands, &rows);
    }
}

// A downsampled read of a dataset with overviews is served by GDAL from an
// overview, on a window GDAL rounds to whole overview pixels; a band of that
// read, given as a floating-point window, would be rounded otherwise. Such
// reads, and those of JPEG-compressed files, are never split.
bool HasOverviews(GDALDataset* dataset, RecursiveLock& lock) {
    if (dataset == nullptr) return false;
    LockGuard guard(lock);
    GDALRasterBand* first = dataset->GetRasterBand(1);
    if (first == nullptr || first->GetOverviewCount() > 0) return true;
    // GeoTIFF decodes JPEG tiles of a downsampled read at a reduced scale,
    // which a split read does not reproduce byte for byte.
    const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return compression != nullptr && std::strstr(compression, "JPEG") != nullptr;
}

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

size_t SplitReadParts(GDALDataset* dataset, RecursiveLock& datasetLock, size_t helperCount,
                      uint32_t w, uint32_t h, uint32_t bh) {
    const size_t parts = std::min<size_t>(helperCount + 1, bh / detail::kMinBandRows);
    if (parts < 2 || uint64_t{w} * h < detail::kMinBandedSourcePixels ||
        HasOverviews(dataset, datasetLock))
        return 1;
    return parts;
}

bool ReadRegionDirectInBands(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                             const std::vector<HelperHandle>& helpers, size_t parts, uint32_t x,
                             uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                             uint32_t pixelFormat, const ImageRendering* rendering) {
    parts = std::min(parts, helpers.size() + 1);
    if (parts < 2)
        return ReadRegionDirect(slot, dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat,
                                nullptr, rendering);
    if (dataset == nullptr || bw == 0 || bh == 0) return false;
    if (!PrepareSlot(slot, x, y, w, h, bw, bh, pixelFormat, nullptr)) return false;

    // Worker 0 (the calling thread) reads through `dataset`, worker k through
    // helper k - 1; a band read on any of them gives the same bytes.
    const PixelBufferInfo info = slot.info;
    const auto bandRow = [&](size_t k) { return static_cast<uint32_t>(uint64_t{bh} * k / parts); };
    WorkQueueOptions options;
    options.threadName = "vlm-read";
    RunWorkQueue(
        parts, parts,
        [&](size_t worker, size_t band) {
            GDALDataset* handle = worker == 0 ? dataset : helpers[worker - 1].dataset;
            RecursiveLock& lock = worker == 0 ? datasetLock : *helpers[worker - 1].lock;
            ReadBand(handle, lock, info, x, y, w, h, bandRow(band), bandRow(band + 1), rendering);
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
