// Direct region read: a bitmap of a source region at a given size, read band
// by band from the image's dataset into a fresh or caller-supplied buffer.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <vector>

#include "extract/BitmapSlot.h"
#include "platform/Lock.h"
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
bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer,
                      const ImageRendering* rendering = nullptr);

// Another handle of the same image, with the lock held around its reads.
struct HelperHandle {
    GDALDataset* dataset;
    RecursiveLock* lock;
};

// ReadRegionDirect, with the buffer's rows split into bands read at once on
// `helpers` (each on a thread of its own) beside `dataset` on the calling
// thread, when the source window is large enough to pay for the threads.
// Each band's source rows are given to GDAL as a floating-point window, so
// that every buffer row samples the source row the single read would: the
// bytes are the same as ReadRegionDirect's. A dataset with overviews is read
// in one piece (GDAL would serve the bands from an overview on windows it
// rounds differently).
bool ReadRegionDirectInBands(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                             const std::vector<HelperHandle>& helpers, uint32_t x, uint32_t y,
                             uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                             uint32_t pixelFormat, const ImageRendering* rendering = nullptr);

namespace detail {
// The source windows a banded read reaches helpers from: at least this many
// full-resolution pixels, and at least this many buffer rows per band.
inline constexpr uint64_t kMinBandedSourcePixels = 4000000;
inline constexpr uint32_t kMinBandRows = 16;
}  // namespace detail

}  // namespace vlm
