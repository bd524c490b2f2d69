// Direct region read: a bitmap of a source region at a given size, read band
// by band from the image's dataset into a fresh or caller-supplied buffer.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "platform/Lock.h"
#include "proxy/MapFileProxyBitmap.h"
#include "raster/Rendering.h"

namespace vlm {

// Fills the empty `slot` with a bw x bh bitmap of the full-resolution region
// x, y, w, h of `dataset` in `pixelFormat`: the buffer (zero-filled, then
// every band packed in index order), its description, the bitmap object over
// it and the region. The scales are left for the caller to set.
//
// callerBuffer null: the slot allocates the buffer (AllocatePixelBuffer) and
// owns it (ownsBuffer true). Otherwise it must hold at least stride * bh
// bytes and outlive the slot's use; the slot does not own it.
//
// True when the slot is filled, even if some bands could not be read or the
// bitmap object could not be made (bitmap null, buffer kept). False, with the
// slot left empty and untouched, when bw or bh is zero, the buffer would reach
// 2^31 bytes, the buffer cannot be allocated or the dataset is null.
// Takes no lock itself; PackBand holds `datasetLock` around each band read.
// `rendering` (null: the plain packing) stretches bands as PackBand says and,
// with mask bands, sets the alpha bytes from their masks after the bands.
// `everyBandRead`, when given, is set to whether every band read that GDAL
// was asked for succeeded (a damaged file still fills the slot with what it
// gave).
bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer,
                      const ImageRendering* rendering = nullptr, bool* everyBandRead = nullptr);

// Another handle of the same image, with the lock held around its reads.
struct HelperHandle {
    GDALDataset* dataset;
    RecursiveLock* lock;
};

// How many parts a direct read of the source window w x h into bh buffer
// rows may be split into with `helperCount` other handles beside `dataset`:
// below 2 when it must be read in one piece, because the window is too small
// to pay for the threads, the bands would have fewer than kMinBandRows rows,
// or the split would not give the single read's bytes (a dataset with
// overviews, which GDAL would serve the bands from on windows it rounds
// differently, or a JPEG-compressed one). Takes `datasetLock`.
size_t SplitReadParts(GDALDataset* dataset, RecursiveLock& datasetLock, size_t helperCount,
                      uint32_t w, uint32_t h, uint32_t bh);

// ReadRegionDirect, with the buffer's rows split into `parts` bands read at
// once on `helpers` (each on a thread of its own) beside `dataset` on the
// calling thread; `parts` as SplitReadParts gives it, one piece when below 2.
// Each band's source rows are given to GDAL as a floating-point window, so
// that every buffer row samples the source row the single read would: the
// bytes are the same as ReadRegionDirect's.
bool ReadRegionDirectInBands(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                             const std::vector<HelperHandle>& helpers, size_t parts, uint32_t x,
                             uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                             uint32_t pixelFormat, const ImageRendering* rendering = nullptr);

// A reader of `dataset` for a pyramid's fill (ReadRegionDirect into the
// caller's buffer), holding `lock` around each band read. `rendering` (may
// be null) must outlive the reader.
RegionReader DatasetRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                                 const ImageRendering* rendering = nullptr);

namespace detail {
// The source windows a banded read reaches helpers from: at least this many
// full-resolution pixels, and at least this many buffer rows per band.
inline constexpr uint64_t kMinBandedSourcePixels = 4000000;
inline constexpr uint32_t kMinBandRows = 16;
}  // namespace detail

}  // namespace vlm
