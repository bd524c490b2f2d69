// Tiles of a pixel-interleaved, 8-bit, 3-band tiled GeoTIFF decoded by the
// library itself, one codec per decoder, and placed straight into the
// caller's rows: past GDAL's block cache, whose lock and copies (each tile
// split into bands, then joined again into pixels) cost more than the
// decoding when several threads read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Lock.h"

class GDALDataset;

namespace vlm {

// Decodes one file's tiles on one thread. Not thread-safe: one per thread.
class TileDecoder {
public:
    TileDecoder() = default;
    virtual ~TileDecoder();
    TileDecoder(const TileDecoder&) = delete;
    TileDecoder& operator=(const TileDecoder&) = delete;
    // Decodes the tile stored at offset, size of the file into `rgb`: a row
    // of Columns() samples of red, green and blue for each of its Rows()
    // rows at the decoder's scale, which PlaceRow turns into pixels. False
    // when the file cannot be read there or the tile is not what the
    // decoder's source describes.
    virtual bool Decode(uint64_t offset, uint64_t size, std::vector<uint8_t>& rgb) = 0;
    // The pixels `first` .. `first` + `count` of a decoded row into `to`, a
    // pixel every `pixelBytes` bytes, red, green and blue into its bytes
    // offsets[0 .. 2]. By default the samples are the pixels.
    virtual void PlaceRow(const uint8_t* row, uint32_t first, uint32_t count, uint8_t* to,
                          uint32_t pixelBytes, const uint32_t* offsets) const;
    // The decoded size, known once a tile has been decoded.
    virtual int Columns() const = 0;
    virtual int Rows() const = 0;
    // The size of a tile's place in the grid at the decoder's scale.
    virtual uint32_t GridColumns() const = 0;
    virtual uint32_t GridRows() const = 0;
    // A buffer for Decode, kept from tile to tile.
    std::vector<uint8_t>& Pixels() { return pixels_; }

protected:
    // `bytes` bytes of the file at `path` from `offset` on into `into`,
    // through a handle opened at the first read and kept until the decoder
    // goes; false when the file does not open or hold them.
    bool ReadStored(const std::string& path, uint64_t offset, void* into, size_t bytes);

private:
    std::vector<uint8_t> pixels_;
    void* file_ = nullptr;  // VSILFILE of the decoder's file
};

// `count` pixels of red, green and blue samples into `to`, as PlaceRow.
void PlaceRgb(const uint8_t* from, uint32_t count, uint8_t* to, uint32_t pixelBytes,
              const uint32_t* offsets);

// Whether `dataset` is a GeoTIFF of three 8-bit bands, pixel-interleaved,
// in tiles (not strips: GDAL treats the last strip and single strips
// apart), and their size. The caller holds the dataset's lock.
bool TiledRgbGeoTiff(GDALDataset* dataset, int& tileColumns, int& tileRows);

// Where tile tileX, tileY lies in the file; false when the file has none
// there (GDAL reads such a tile as zeros). The caller holds the lock of
// `dataset`, a handle of the decoder's file.
bool TileExtent(GDALDataset* dataset, int tileX, int tileY, uint64_t& offset, uint64_t& size);

// Rows top .. top + height and columns left .. left + width of the image at
// the decoder's scale into `scan0` (a row every `stride` bytes, `pixelBytes`
// a pixel), red, green and blue into the bytes offsets[0 .. 2] of each
// pixel, each tile that meets them decoded once; a tile the file lacks
// gives zeros, as GDAL reads it. False when a tile cannot be decoded (the
// pixels are then partly written). `lock` is the lock of `dataset`, a handle
// of the decoder's file.
bool DecodeTilesInto(TileDecoder& decoder, GDALDataset* dataset, RecursiveLock& lock,
                     uint32_t left, uint32_t top, uint32_t width, uint32_t height, uint8_t* scan0,
                     size_t stride, uint32_t pixelBytes, const uint32_t* offsets);

}  // namespace vlm
