// Direct region read: a bitmap of a source region at a given size, read band
// by band from the image's dataset into a fresh or caller-supplied buffer.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "extract/SplitRead.h"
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


// ReadRegionDirect, split into the parts of `plan` (PlanSplitRead, see
// SplitRead.h) that the calling thread, through `dataset`, and one thread
// per helper handle, each through its own, read at once, taking parts in
// turn: every block is decoded once, by one of them. The bytes are those of
// ReadRegionDirect. Uses at most plan.maxWorkers handles (the number the
// file's codec gains from) and reads in one piece when the plan has fewer
// than two parts or there is no helper. `rendering` as for ReadRegionDirect.
bool ReadRegionDirectSplit(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                           const std::vector<HelperHandle>& helpers, const SplitPlan& plan,
                           uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t bw,
                           uint32_t bh, uint32_t pixelFormat,
                           const ImageRendering* rendering = nullptr);

// Every band of `dataset` over x, y, w, h, resampled to the size of the
// zero-filled buffer `info` describes and packed as ReadRegionDirect packs
// them (`rendering` may be null), alpha from masks included. `readFrom`, when
// given, is an overview of `dataset` whose bands are read all at once into
// the channels of `dataset`'s (ReadsBandsTogether; no alpha from masks).
// `window`, when given, is a floating-point source window as for
// PackBandWindow (x, y, w, h are then not used). False when some band's
// read failed; its channel then keeps its zeros.
bool PackRegion(GDALDataset* dataset, RecursiveLock& datasetLock, const PixelBufferInfo& info,
                uint32_t x, uint32_t y, uint32_t w, uint32_t h, const ImageRendering* rendering,
                GDALDataset* readFrom = nullptr, const SourceWindow* window = nullptr);

// A reader of `dataset` for a pyramid's fill (ReadRegionDirect into the
// caller's buffer), holding `lock` around each band read. `rendering` (may
// be null) must outlive the reader.
RegionReader DatasetRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                                 const ImageRendering* rendering = nullptr);

// Rows x, y, w, h at full scale into `buffer` (RowStride rows), read some way
// of the caller's own; false when not read so.
using FullScaleRead =
    std::function<bool(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* buffer)>;

// A fill's reader that reads at full scale in `pixelFormat` through `own`,
// and every other read, and one `own` could not make, as DatasetRegionReader
// reads it.
RegionReader FullScaleReaderOr(FullScaleRead own, uint32_t pixelFormat, GDALDataset* dataset,
                               RecursiveLock& lock, const ImageRendering* rendering);

}  // namespace vlm
