// The tiles of a DEFLATE-compressed GeoTIFF inflated by GDAL's zlib layer
// and their horizontal differencing summed back, as libtiff does for GDAL's
// GeoTIFF driver, but into the caller's memory (TileDecoder), the sums made
// as the pixels are placed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raster/TileDecoder.h"

class GDALDataset;

namespace vlm {

// What inflating a file's tiles needs, read once from its dataset.
struct DeflateTileSource {
    std::string path;  // the file, as GDAL opened it
    int tileColumns = 0;
    int tileRows = 0;
    bool differenced = false;  // horizontal differencing (predictor 2)
};

// Describes `dataset` (a pixel-interleaved, tiled, 8-bit, 3-band
// DEFLATE-compressed GeoTIFF, without differencing or with horizontal
// differencing, and no nodata value, which GDAL would give a missing tile);
// false for any other file. The caller holds the dataset's lock.
bool DescribeDeflateTiles(GDALDataset* dataset, DeflateTileSource& source);

// Inflates tiles of one source on one thread, at full scale.
class DeflateTileDecoder final : public TileDecoder {
public:
    explicit DeflateTileDecoder(const DeflateTileSource& source);

    // As TileDecoder's; also false when the size is beyond what a tile's
    // samples could take compressed, or the stream does not inflate to
    // exactly a tile's samples.
    bool Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb) override;
    // Differenced samples are summed back here, on the way into the pixels.
    void PlaceRow(const uint8_t* row, uint32_t first, uint32_t count, uint8_t* to,
                  uint32_t pixelBytes, const uint32_t* offsets) const override;
    int Columns() const override { return source_.tileColumns; }
    int Rows() const override { return source_.tileRows; }
    uint32_t GridColumns() const override { return static_cast<uint32_t>(source_.tileColumns); }
    uint32_t GridRows() const override { return static_cast<uint32_t>(source_.tileRows); }

private:
    const DeflateTileSource& source_;
    std::vector<uint8_t> compressed_;
};

}  // namespace vlm
