// Bilevel TIFF images stored as one CCITT Group 4 strip, decoded here a row
// at a time into the positions where the colour changes: GDAL shows such a
// strip as rows decoded from its top and expanded to a byte per pixel, which
// takes five times the decoding itself when every row is wanted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GDALDataset;

namespace vlm {

// Where the one strip of a 1-bit image lies in its TIFF file.
struct G4Strip {
    std::string path;  // the file, as GDAL opened it
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    bool leastSignificantBitFirst = false;  // FillOrder 2
};

// Describes `dataset` when it is a GeoTIFF of one band of 1-bit samples in
// one Group 4 strip, read from the file's first directory, whose size must be
// the dataset's; false for any other file. The caller holds the dataset's lock.
bool DescribeG4Strip(GDALDataset* dataset, G4Strip& strip);

// Decodes a strip's rows in order. Not thread-safe: one per read.
class G4StripDecoder {
public:
    explicit G4StripDecoder(const G4Strip& strip);
    ~G4StripDecoder();
    G4StripDecoder(const G4StripDecoder&) = delete;
    G4StripDecoder& operator=(const G4StripDecoder&) = delete;

    // Decodes the next row. `changes` then holds the columns at which its
    // samples change value, ascending (equal columns are an empty run), the
    // row starting with 0s; past the last, columns() to end the row. False
    // when the file cannot be read, the strip ends early or its codes are not
    // those of a well-formed Group 4 row (uncompressed mode included): GDAL
    // then reads the image as it would without this decoder.
    bool NextRow(const std::vector<uint32_t>*& changes);

private:
    class Bits;
    bool DecodeRow();

    const G4Strip& strip_;
    std::unique_ptr<Bits> bits_;
    uint32_t rowsDecoded_ = 0;
    std::vector<uint32_t> reference_;
    std::vector<uint32_t> coding_;
};

}  // namespace vlm
