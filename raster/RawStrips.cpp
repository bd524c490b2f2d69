// The strips' places from the file's own directory, checked against GDAL's
// view of the dataset and the file's size; reads of adjacent rows merged.
#include "raster/RawStrips.h"

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "raster/TiffDirectory.h"

namespace vlm {

// Rows read at once when they are placed from a buffer of the reader's own.
constexpr uint64_t kScratchBytes = 1u << 20;

bool DescribeRawStrips(GDALDataset* dataset, RawStrips& strips) {
    if (dataset == nullptr) return false;
    GDALDriver* driver = dataset->GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) return false;
    const int bands = dataset->GetRasterCount();
    if (bands < 1 || bands > 4) return false;
    for (int i = 1; i <= bands; ++i)
        if (dataset->GetRasterBand(i)->GetRasterDataType() != GDT_Byte) return false;
    // GDAL names a codec for every compressed file, and gives a tiled one
    // blocks narrower than the image: those are told apart without reading
    // the file's directory.
    if (dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") != nullptr) return false;
    int blockColumns = 0, blockRows = 0;
    dataset->GetRasterBand(1)->GetBlockSize(&blockColumns, &blockRows);
    if (blockColumns != dataset->GetRasterXSize()) return false;
    TiffDirectory d;
    if (!ReadTiffDirectory(dataset->GetDescription(), d) || d.compression != 1 ||
        d.bitsPerSample != 8 || d.sampleFormat != 1 || d.planarConfiguration != 1 || d.tiled ||
        d.samplesPerPixel != static_cast<uint64_t>(bands) ||
        // Gray, RGB and CMYK samples as they are (not YCbCr, which GDAL converts).
        (d.photometric != 1 && d.photometric != 2 && d.photometric != 5) ||
        d.columns != static_cast<uint64_t>(dataset->GetRasterXSize()) ||
        d.rows != static_cast<uint64_t>(dataset->GetRasterYSize()) || d.rows == 0 ||
        d.rowsPerStrip == 0)
        return false;
    const uint64_t rowsPerStrip = std::min<uint64_t>(d.rowsPerStrip, d.rows);
    const uint64_t stripCount = (d.rows + rowsPerStrip - 1) / rowsPerStrip;
    if (d.stripOffsets.size() != stripCount || d.stripByteCounts.size() != stripCount)
        return false;
    VSIStatBufL stat;
    if (VSIStatL(dataset->GetDescription(), &stat) != 0) return false;
    const uint64_t fileSize = static_cast<uint64_t>(stat.st_size);
    const uint64_t lineBytes = d.columns * d.samplesPerPixel;
    for (uint64_t i = 0; i < stripCount; ++i) {
        // A strip shorter than its rows reads as GDAL makes of it, not here.
        const uint64_t rows = std::min(rowsPerStrip, d.rows - i * rowsPerStrip);
        const uint64_t bytes = rows * lineBytes;
        if (d.stripByteCounts[i] < bytes || d.stripOffsets[i] > fileSize ||
            fileSize - d.stripOffsets[i] < bytes)
            return false;
    }
    strips.path = dataset->GetDescription();
    strips.columns = static_cast<uint32_t>(d.columns);
    strips.rows = static_cast<uint32_t>(d.rows);
    strips.samples = static_cast<uint32_t>(d.samplesPerPixel);
    strips.rowsPerStrip = static_cast<uint32_t>(rowsPerStrip);
    strips.offsets = std::move(d.stripOffsets);
    return true;
}

RawRowReader::RawRowReader(const RawStrips& strips)
    : strips_(strips), file_(VSIFOpenL(strips.path.c_str(), "rb")) {}

RawRowReader::~RawRowReader() {
    if (file_ != nullptr) VSIFCloseL(static_cast<VSILFILE*>(file_));
}

bool RawRowReader::Read(uint32_t row, uint32_t count, uint32_t column, uint32_t columns,
                        uint8_t* to, size_t stride, const int* order) {
    VSILFILE* file = static_cast<VSILFILE*>(file_);
    if (file == nullptr || uint64_t{row} + count > strips_.rows ||
        uint64_t{column} + columns > strips_.columns)
        return false;
    const uint64_t samples = strips_.samples;
    // Samples asked for in the file's own order need no placing.
    bool inOrder = order != nullptr;
    for (uint32_t k = 0; inOrder && k < samples; ++k) inOrder = order[k] == static_cast<int>(k);
    if (inOrder) order = nullptr;
    const uint64_t lineBytes = uint64_t{strips_.columns} * samples;
    const size_t length = static_cast<size_t>(uint64_t{columns} * samples);
    const auto where = [&](uint32_t r) {
        return strips_.offsets[r / strips_.rowsPerStrip] +
               uint64_t{r % strips_.rowsPerStrip} * lineBytes + uint64_t{column} * samples;
    };
    // Whole rows that follow each other in the file are one read: straight
    // into the caller's memory when they follow each other there too, else
    // through scratch_, from which each is placed.
    const bool wholeRows = length == lineBytes;
    const bool straight = order == nullptr && stride == length;
    const uint64_t mostRows = straight ? count : std::max<uint64_t>(1, kScratchBytes / length);
    for (uint32_t i = 0; i < count;) {
        const uint64_t start = where(row + i);
        uint32_t end = i + 1;
        while (wholeRows && end < count && end - i < mostRows &&
               where(row + end) == start + (end - i) * lineBytes)
            ++end;
        const size_t rows = end - i;
        const size_t bytes = length * rows;
        if (order == nullptr && (rows == 1 || straight)) {
            if (VSIFSeekL(file, start, SEEK_SET) != 0 ||
                VSIFReadL(to + i * stride, 1, bytes, file) != bytes)
                return false;
        } else {
            if (scratch_.size() < bytes) scratch_.resize(bytes);
            if (VSIFSeekL(file, start, SEEK_SET) != 0 ||
                VSIFReadL(scratch_.data(), 1, bytes, file) != bytes)
                return false;
            for (size_t r = 0; r < rows; ++r) {
                const uint8_t* from = scratch_.data() + r * length;
                uint8_t* into = to + (i + r) * stride;
                if (order == nullptr)
                    std::memcpy(into, from, length);
                else
                    PlaceSamples(from, into, columns, strips_.samples, order);
            }
        }
        i = end;
    }
    return true;
}

namespace {

template <uint32_t N>
void PlaceSamplesOf(const uint8_t* from, uint8_t* to, uint32_t pixels, const int* order) {
    int at[N];
    for (uint32_t k = 0; k < N; ++k) at[k] = order[k];
    for (uint32_t x = 0; x < pixels; ++x, from += N, to += N) {
        uint8_t bytes[N];
        std::memcpy(bytes, from, N);
        for (uint32_t k = 0; k < N; ++k) to[at[k]] = bytes[k];
    }
}

}  // namespace

void PlaceSamples(const uint8_t* from, uint8_t* to, uint32_t pixels, uint32_t samples,
                  const int* order) {
    switch (samples) {
        case 1: if (from != to) std::memcpy(to, from, pixels); return;
        case 2: PlaceSamplesOf<2>(from, to, pixels, order); return;
        case 3: PlaceSamplesOf<3>(from, to, pixels, order); return;
        case 4: PlaceSamplesOf<4>(from, to, pixels, order); return;
        default: return;
    }
}

}  // namespace vlm
