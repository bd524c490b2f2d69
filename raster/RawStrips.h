// Rows of an uncompressed GeoTIFF of 8-bit samples, pixel-interleaved in
// strips, read straight from the file into the caller's memory: GDAL would
// copy every row through its process-wide block cache, whose lock several
// threads then wait on longer than they copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class GDALDataset;

namespace vlm {

// Where the rows of such a file lie.
struct RawStrips {
    std::string path;  // the file, as GDAL opened it
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t samples = 0;  // bytes a pixel, one a band, in band order
    uint32_t rowsPerStrip = 0;
    std::vector<uint64_t> offsets;  // of each strip
};

// Describes `dataset` when its first directory stores it so: GeoTIFF,
// uncompressed, chunky, every sample an 8-bit unsigned integer, one sample a
// band, in strips each holding all its rows within the file; false for any
// other file. The caller holds the dataset's lock.
bool DescribeRawStrips(GDALDataset* dataset, RawStrips& strips);

// Reads rows of one file through a handle of its own. Not thread-safe: one
// per thread.
class RawRowReader {
public:
    explicit RawRowReader(const RawStrips& strips);
    ~RawRowReader();
    RawRowReader(const RawRowReader&) = delete;
    RawRowReader& operator=(const RawRowReader&) = delete;

    // Reads rows [row, row + count) over columns [column, column + columns)
    // into `to`, a row every `stride` bytes, the samples as the file holds
    // them, or with `order` sample k of each pixel at its byte order[k].
    // False when the file cannot be read there (the rows are then partly
    // written).
    bool Read(uint32_t row, uint32_t count, uint32_t column, uint32_t columns, uint8_t* to,
              size_t stride, const int* order = nullptr);

private:
    const RawStrips& strips_;
    void* file_ = nullptr;  // VSILFILE
    std::vector<uint8_t> scratch_;  // rows read together, before they are placed
};

// Copies `pixels` pixels of `samples` bytes (1 to 4) from `from` to `to`,
// which may be the same memory, sample k of each to its byte order[k].
void PlaceSamples(const uint8_t* from, uint8_t* to, uint32_t pixels, uint32_t samples,
                  const int* order);

}  // namespace vlm
