// A pyramid fill's reads of a VRT mosaic straight from its sources' files,
// each window of a source packed into the rows by one GDAL read of that
// file, as the VRT would place it; other datasets and reads go through
// DatasetRegionReader.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <memory>

#include "platform/Lock.h"
#include "proxy/MapFileProxyBitmap.h"
#include "raster/MosaicSources.h"
#include "raster/Rendering.h"

namespace vlm {

// What the fill's readers of one mosaic share.
struct FillMosaic {
    MosaicLayout layout;
    uint32_t pixelFormat = 0;
    int offsets[4] = {0, 0, 0, 0};  // the byte of the pixel band k + 1 fills
    uint32_t sourceBlockRows = 0;   // the first source's block height, 0 if unknown
};

// The mosaic of `dataset` (DescribeMosaicSources) when its bands are plain
// 8-bit channels that fill every byte of `pixelFormat` and `rendering`
// (may be null) packs them plainly; null otherwise. Takes `lock`.
std::shared_ptr<const FillMosaic> DescribeFillMosaic(GDALDataset* dataset, RecursiveLock& lock,
                                                     uint32_t pixelFormat,
                                                     const ImageRendering* rendering);

// A reader for one thread of the fill: with `mosaic`, a read at full scale in
// its pixel format comes from the sources' files, opened by this reader (at
// most 64 at a time) and closed with it; a source that cannot be read so
// (a file that no longer opens as described) makes the read again through
// `dataset`, as does every other read. `rendering` must outlive the reader.
RegionReader FillRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                              const ImageRendering* rendering,
                              std::shared_ptr<const FillMosaic> mosaic);

}  // namespace vlm
