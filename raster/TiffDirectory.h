// The tags of a TIFF file's first directory that say where its strips lie
// and how their samples are stored, read from the file itself: GDAL gives
// them only one strip at a time, as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm {

// A tag that is absent keeps the value TIFF gives it by default.
struct TiffDirectory {
    uint64_t columns = 0;
    uint64_t rows = 0;
    uint64_t bitsPerSample = 1;  // of every sample; 0 when they differ
    uint64_t samplesPerPixel = 1;
    uint64_t compression = 1;
    uint64_t photometric = UINT64_MAX;  // absent
    uint64_t fillOrder = 1;
    uint64_t planarConfiguration = 1;
    uint64_t sampleFormat = 1;  // of every sample; 0 when they differ
    uint64_t rowsPerStrip = UINT32_MAX;
    std::vector<uint64_t> stripOffsets;
    std::vector<uint64_t> stripByteCounts;
    bool tiled = false;
};

// Reads the first directory of the classic or BigTIFF file `path` (a name
// GDAL's file layer opens); false when it is not such a file, a tag the
// directory needs cannot be read, or it lists more than 2^24 strips.
bool ReadTiffDirectory(const std::string& path, TiffDirectory& directory);

}  // namespace vlm
