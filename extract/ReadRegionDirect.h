// Direct region read: a bitmap of a source region at a given size, read band
// by band from the image's dataset into a fresh or caller-supplied buffer.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <vector>

#include "extract/BitmapSlot.h"
#include "platform/Lock.h"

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
bool ReadRegionDirect(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                      uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                      uint32_t pixelFormat, uint8_t* callerBuffer);

// Another handle of the same image, with the lock held around its reads.
struct HelperHandle {
    GDALDataset* dataset;
    RecursiveLock* lock;
};

// ReadRegionDirect, split into parts aligned to the file's blocks (see
// SplitRead.h) that the calling thread, through `dataset`, and one thread
// per helper handle, each through its own, read at once, taking parts in
// turn: every block is decoded once, by one of them. The bytes are those of
// ReadRegionDirect. A read that is not worth splitting, or whose overview
// choice a split cannot follow, is read by ReadRegionDirect alone. Uses at
// most as many handles as the file's codec gains from (CodecReadWorkers).
bool ReadRegionDirectSplit(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                           const std::vector<HelperHandle>& helpers, uint32_t x, uint32_t y,
                           uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                           uint32_t pixelFormat);

namespace detail {
// The source windows a split read takes helpers for: at least this many
// full-resolution pixels.
inline constexpr uint64_t kMinSplitSourcePixels = 4000000;
}  // namespace detail

}  // namespace vlm
