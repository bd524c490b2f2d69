// The tiles of a JPEG-compressed GeoTIFF decoded at a reduced scale by GDAL's
// JPEG driver, as GDAL's GeoTIFF driver decodes them for the overviews it
// makes of such files, but straight into the caller's memory: GDAL's own
// overview read goes through its process-wide block cache a scanline at a
// time, and its lock then costs more than the decoding on several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raster/TileDecoder.h"

class GDALDataset;

namespace vlm {

// What decoding a file's tiles at one scale needs, read once from its dataset.
struct JpegTileSource {
    std::string path;            // the file, as GDAL opened it
    std::vector<uint8_t> head;   // the JPEG tables, ending before their last byte
    int tileColumns = 0;         // full-resolution size of a tile
    int tileRows = 0;
    int level = 0;               // the scale is 1 / 2^level (0 .. 3)
};

// Describes `dataset` (a pixel-interleaved, tiled, 8-bit, 3-band
// JPEG-compressed GeoTIFF) for decoding at 1 / 2^level; false for any other
// file, which is then read through GDAL's own overview (or at level 0, its
// full-resolution bands). The caller holds the dataset's lock.
bool DescribeJpegTiles(GDALDataset* dataset, int level, JpegTileSource& source);

// Decodes tiles of one source on one thread, at its scale.
class JpegTileDecoder final : public TileDecoder {
public:
    explicit JpegTileDecoder(const JpegTileSource& source);
    ~JpegTileDecoder() override;

    // As TileDecoder's; also false when the size is far beyond what a
    // tile's samples could take, or the tile is not the JPEG stream the
    // source describes.
    bool Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb) override;
    int Columns() const override { return columns_; }
    int Rows() const override { return rows_; }
    uint32_t GridColumns() const override {
        return static_cast<uint32_t>(source_.tileColumns >> source_.level);
    }
    uint32_t GridRows() const override {
        return static_cast<uint32_t>(source_.tileRows >> source_.level);
    }
    const JpegTileSource& Source() const { return source_; }

private:
    const JpegTileSource& source_;
    std::string memoryName_;
    GDALDataset* tile_ = nullptr;   // the JPEG dataset over memoryName_
    GDALDataset* scaled_ = nullptr; // its reduced-scale overview
    int columns_ = 0;
    int rows_ = 0;
};

}  // namespace vlm
