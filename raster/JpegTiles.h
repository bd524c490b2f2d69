// The tiles of a JPEG-compressed GeoTIFF decoded at a reduced scale by GDAL's
// JPEG driver, as GDAL's GeoTIFF driver decodes them for the overviews it
// makes of such files, but straight into the caller's memory: GDAL's own
// overview read goes through its process-wide block cache a scanline at a
// time, and its lock then costs more than the decoding on several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Lock.h"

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

// Where tile tileX, tileY lies in the file; false when the file has none
// there (GDAL reads such a tile as zeros). The caller holds the lock of
// `dataset`, a handle of the described file.
bool JpegTileExtent(GDALDataset* dataset, int tileX, int tileY, uint64_t& offset,
                    uint64_t& size);

// Decodes tiles of one source on one thread. Not thread-safe: one per thread.
class JpegTileDecoder {
public:
    explicit JpegTileDecoder(const JpegTileSource& source);
    ~JpegTileDecoder();
    JpegTileDecoder(const JpegTileDecoder&) = delete;
    JpegTileDecoder& operator=(const JpegTileDecoder&) = delete;

    // Decodes the tile stored at offset, size of the file into `rgb`: the
    // tile's pixels at the reduced scale, red, green and blue interleaved,
    // Columns() x Rows() of them. False when the file cannot be read there,
    // the size is far beyond what a tile's samples could take, or the tile
    // is not the JPEG stream the source describes.
    bool Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb);
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }
    const JpegTileSource& Source() const { return source_; }
    // A buffer for Decode, kept from tile to tile.
    std::vector<uint8_t>& Pixels() { return pixels_; }

private:
    const JpegTileSource& source_;
    std::string memoryName_;
    void* file_ = nullptr;          // VSILFILE of the source file
    GDALDataset* tile_ = nullptr;   // the JPEG dataset over memoryName_
    GDALDataset* scaled_ = nullptr; // its reduced-scale overview
    int columns_ = 0;
    int rows_ = 0;
    std::vector<uint8_t> pixels_;
};

// Rows top .. top + height and columns left .. left + width of the image at
// the decoder's scale into `scan0` (a row every `stride` bytes, `pixelBytes`
// a pixel), red, green and blue into the bytes offsets[0 .. 2] of each
// pixel, each tile that meets them decoded once; a tile the file lacks
// gives zeros, as GDAL reads it. False when a tile cannot be decoded (the
// pixels are then partly written). `lock` is the lock of `dataset`, a handle
// of the described file.
bool DecodeJpegTilesInto(JpegTileDecoder& decoder, GDALDataset* dataset, RecursiveLock& lock,
                         uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                         uint8_t* scan0, size_t stride, uint32_t pixelBytes,
                         const uint32_t* offsets);

}  // namespace vlm
