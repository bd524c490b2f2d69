// A pyramid fill's reads of a JPEG- or DEFLATE-compressed tiled GeoTIFF at
// full scale: each tile decoded once by the library's decoder straight into
// the rows, past the GeoTIFF driver's block cache, whose lock and copies the
// fill's threads would otherwise pay for on every tile.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Lock.h"
#include "proxy/MapFileProxyBitmap.h"
#include "raster/DeflateTiles.h"
#include "raster/JpegTiles.h"
#include "raster/Rendering.h"

namespace vlm {

// What the fill's readers of one such file share: one of the two sources.
struct FillTiles {
    std::optional<JpegTileSource> jpeg;  // at full scale
    std::optional<DeflateTileSource> deflate;
    uint32_t pixelFormat = 0;
    uint32_t offsets[3] = {0, 0, 0};  // the byte of the pixel band k + 1 fills

    // A decoder of the source, for one thread; it refers to this object.
    std::unique_ptr<TileDecoder> MakeDecoder() const;
};

// The tiles of `dataset` (DescribeJpegTiles at level 0, or
// DescribeDeflateTiles) when its three bands are plain 8-bit channels that
// fill every byte of `pixelFormat` and `rendering` (may be null) packs them
// plainly; null otherwise. Takes `lock`.
std::shared_ptr<const FillTiles> DescribeFillTiles(GDALDataset* dataset, RecursiveLock& lock,
                                                   uint32_t pixelFormat,
                                                   const ImageRendering* rendering);

// A reader for one thread of the fill: a read at full scale in the pixel
// format of `tiles` decodes the tiles it meets through a decoder of its own;
// a tile that cannot be decoded so makes the read again through `dataset`,
// as does every other read. `rendering` must outlive the reader.
RegionReader TileFillRegionReader(GDALDataset* dataset, RecursiveLock& lock,
                                  const ImageRendering* rendering,
                                  std::shared_ptr<const FillTiles> tiles);

}  // namespace vlm
