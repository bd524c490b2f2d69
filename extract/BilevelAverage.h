// Averaged reads of a bilevel image stored as one Group 4 strip, from the
// strip's rows decoded into runs: GDAL would decode every row from the top
// and expand it to a byte per pixel, five times the decoding's own time.
#pragma once

#include <gdal_priv.h>

#include "VlmGDAL.h"
#include "extract/SplitRead.h"
#include "platform/Lock.h"
#include "raster/Rendering.h"

namespace vlm {

// Reads `plan` (PlanAveragedRead's, on the full-resolution grid) of `dataset`
// into the buffer `info` describes with the bytes ReadAveraged gives: each
// pixel the area mean of the two gray levels the band packs its 0s and 1s
// into, weighted by the share of each under the pixel, rounded half up.
// False, with the buffer untouched, for any image but a 1-bit band in one
// Group 4 strip packed into PixelFormat16bppGrayScale, and when the strip
// cannot be decoded: GDAL's read then gives the picture. `datasetLock` is
// held around every call into GDAL; the strip is read through a file handle
// of its own.
bool ReadBilevelAveraged(GDALDataset* dataset, RecursiveLock& datasetLock, const SplitPlan& plan,
                         const PixelBufferInfo& info, const ImageRendering* rendering);

}  // namespace vlm
