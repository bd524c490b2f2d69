// Averaged direct reads: each buffer pixel the area mean of the source pixels
// under it, as the pyramid averages, from the source rows packed at full
// scale in chunks of whole block rows; split into bands of rows that several
// dataset handles read at once, with the bytes of the read in one piece.
#pragma once

#include <gdal_priv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VlmGDAL.h"
#include "extract/SplitRead.h"
#include "platform/Lock.h"
#include "raster/Rendering.h"

namespace vlm {

// Windows of more source pixels than this, on the grid they would be
// averaged from, are sampled instead: decoding every one of them would take
// many seconds (about 3 GB of RGB).
inline constexpr uint64_t kMaxAveragedSourcePixels = uint64_t{1} << 30;

// Plans the averaged read of x, y, w, h of `dataset` into bw x bh pixels of
// `pixelFormat` on up to `workers` handles. The grid averaged is the one a
// nearest-neighbour read would sample: the full-resolution bands, or the
// overview GDAL would read (its own, or the reduced-scale decoding of a
// JPEG-compressed GeoTIFF) when the bands are 8-bit channels read all at
// once and `rendering` packs them plainly. The parts are bands of whole
// block rows, of at least kMinPartSourceRows rows and more than one buffer
// row's source each; one part when `workers` is 1, the window is below
// MinSplitSourcePixels or the file decodes its rows in order only.
// False, with `plan` left for a nearest-neighbour read, when `rendering` is
// null or does not ask for averaging, the buffer is not smaller than the
// window or larger on one axis, or the window on its grid holds more than
// kMaxAveragedSourcePixels. Takes `datasetLock` around every call into GDAL.
bool PlanAveragedRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                      uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                      const ImageRendering* rendering, size_t workers, SplitPlan& plan);

// The plan of a direct read on up to `workers` handles: PlanAveragedRead's
// where it applies (it may have one part: the read in one piece), else
// PlanSplitRead's. False when the read is to be made in one piece.
bool PlanDirectRead(GDALDataset* dataset, RecursiveLock& datasetLock, uint32_t x, uint32_t y,
                    uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t pixelFormat,
                    const ImageRendering* rendering, size_t workers, SplitPlan& plan);

// Reads `plan` into the zero-filled buffer `info` describes (bw x bh of the
// plan), its parts taken in turn by one thread per handle (handles[0] the
// calling thread's); a part that fails on another handle is read again on
// handles[0]. Every band packed as ReadRegionDirect packs it with
// `rendering`, colours weighted by alpha where the rendering says so. False
// when some part could not be read, or memory for the sums could not be had.
bool ReadAveraged(const std::vector<HelperHandle>& handles, const SplitPlan& plan,
                  const PixelBufferInfo& info, const ImageRendering* rendering);

}  // namespace vlm
