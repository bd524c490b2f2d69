// The Group 4 strip decoder against GDAL's own decoding (libtiff's) of the
// same files: images whose rows use every run-length code word of both
// colours and every two-dimensional mode, in classic and BigTIFF files, a
// big-endian file with its bits least significant first, and a strip cut short.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "raster/G4Strip.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using Image = std::vector<std::vector<uint8_t>>;

// Rows of runs that together use every terminating code (0..63) and every
// make-up code (64..2560, and runs past 2,560 that need several) in both
// colours, each row unlike the one above so that GDAL's encoder codes them
// in horizontal mode; then slanted lines and sparse dots, which it codes in
// the vertical modes of every offset and in pass mode.
Image TestImage(int width, int height) {
    Image image(static_cast<size_t>(height), std::vector<uint8_t>(static_cast<size_t>(width), 0));
    uint32_t seed = 12345;
    const auto random = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int y = 0; y < height; ++y) {
        std::vector<uint8_t>& row = image[static_cast<size_t>(y)];
        if (y < height / 3) {
            // Run j of row y has length 64 * (k % 41) + k for k = (5y + j) % 64,
            // the colours alternating from white; row 1 opens with a white
            // run of 0, rows 2 and 3 hold runs of 6,000.
            int x = y == 1 ? 0 : -1;
            uint8_t colour = y == 1 ? 1 : 0;
            for (int j = 0; x < width; ++j) {
                const int k = (5 * y + j) % 64;
                int length = 64 * (k % 41) + k;
                if ((y == 2 || y == 3) && j == 1) length = 6000;
                const int start = std::max(x, 0);
                for (int i = start; i < std::min(width, start + length); ++i)
                    row[static_cast<size_t>(i)] = colour;
                x = start + length;
                colour ^= 1;
            }
        } else if (y < 2 * height / 3) {
            // Lines slanted by 0 to 3 pixels a row either way, some a few
            // pixels thick, ending and starting again.
            for (int line = 0; line < 40; ++line) {
                const int slope = line % 7 - 3;
                const int x = (line * 211 + slope * y) % width;
                const int thickness = 1 + line % 4;
                if ((y / (7 + line % 5)) % 4 == 3) continue;
                for (int t = 0; t < thickness; ++t)
                    row[static_cast<size_t>((x + t + width) % width)] = 1;
            }
        } else {
            // Dots, about one pixel in 40, and every other row a stretch
            // of single pixels alternating.
            for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] = random() % 40 == 0;
            if (y % 2 == 0)
                for (int x = 100; x < 400; x += 2) row[static_cast<size_t>(x)] = 1;
        }
    }
    return image;
}

bool WriteImage(const std::string& path, const Image& image,
                const std::vector<std::string>& options) {
    const int height = static_cast<int>(image.size()), width = static_cast<int>(image[0].size());
    GDALDataset* memory = GetGDALDriverManager()->GetDriverByName("MEM")->Create(
        "", width, height, 1, GDT_Byte, nullptr);
    if (memory == nullptr) return false;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = const_cast<uint8_t*>(image[static_cast<size_t>(y)].data());
        if (memory->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width, 1, row, width, 1, GDT_Byte,
                                               0, 0, nullptr) != CE_None)
            return false;
    }
    std::vector<const char*> list;
    for (const std::string& option : options) list.push_back(option.c_str());
    list.push_back(nullptr);
    GDALDataset* file = GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
        path.c_str(), memory, FALSE, const_cast<char**>(list.data()), nullptr, nullptr);
    GDALClose(memory);
    if (file == nullptr) return false;
    GDALClose(file);
    return true;
}

// The file's samples as GDAL decodes them.
Image GdalRows(GDALDataset* dataset) {
    const int width = dataset->GetRasterXSize(), height = dataset->GetRasterYSize();
    Image rows(static_cast<size_t>(height), std::vector<uint8_t>(static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y)
        EXPECT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, y, width, 1,
                                                      rows[static_cast<size_t>(y)].data(), width,
                                                      1, GDT_Byte, 0, 0, nullptr),
                  CE_None);
    return rows;
}

// The strip's rows as the decoder gives them, expanded to a byte per pixel;
// `decoded` counts the rows it gave before it stopped.
Image DecodedRows(const G4Strip& strip, uint32_t& decoded) {
    Image rows;
    G4StripDecoder decoder(strip);
    const std::vector<uint32_t>* changes = nullptr;
    for (decoded = 0; decoded < strip.rows && decoder.NextRow(changes); ++decoded) {
        std::vector<uint8_t> row(strip.columns, 0);
        const std::vector<uint32_t>& c = *changes;
        for (size_t j = 0; c[j] < strip.columns; j += 2)
            for (uint32_t x = c[j]; x < c[j + 1]; ++x) row[x] = 1;
        rows.push_back(std::move(row));
    }
    return rows;
}

GDALDataset* OpenFile(const std::string& path) {
    return GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
}

// A big-endian TIFF of `image`'s strip (taken from a file GDAL wrote) with
// its bits reversed in every byte, as FillOrder 2 says, and only its first
// `stripBytes` kept when not 0.
bool WriteReversedBigEndian(const std::string& from, const std::string& to, uint32_t width,
                            uint32_t height, size_t stripBytes = 0) {
    GDALDataset* dataset = OpenFile(from);
    if (dataset == nullptr) return false;
    const char* offsetText = dataset->GetRasterBand(1)->GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF");
    const char* sizeText = dataset->GetRasterBand(1)->GetMetadataItem("BLOCK_SIZE_0_0", "TIFF");
    const long offset = offsetText != nullptr ? std::atol(offsetText) : 0;
    const size_t size = sizeText != nullptr ? static_cast<size_t>(std::atol(sizeText)) : 0;
    GDALClose(dataset);
    std::vector<uint8_t> strip(size);
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    const bool read = size != 0 && std::fseek(in, offset, SEEK_SET) == 0 &&
                      std::fread(strip.data(), 1, size, in) == size;
    std::fclose(in);
    if (!read) return false;
    for (uint8_t& b : strip) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        b = r;
    }
    if (stripBytes != 0) strip.resize(stripBytes);
    std::vector<uint8_t> file = {'M', 'M', 0, 42, 0, 0, 0, 8};
    const auto put = [&file](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const uint32_t stripAt = 8 + 2 + 10 * 12 + 4;
    const Entry entries[] = {{256, 4, width},  {257, 4, height}, {258, 3, 1},
                             {259, 3, 4},      {262, 3, 0},      {266, 3, 2},
                             {273, 4, stripAt}, {277, 3, 1},     {278, 4, height},
                             {279, 4, static_cast<uint32_t>(strip.size())}};
    put(10, 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4);
        // A SHORT sits in the first two bytes of the field.
        if (e.type == 3) {
            put(e.value, 2);
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    put(0, 4);
    file.insert(file.end(), strip.begin(), strip.end());
    FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return std::fclose(out) == 0 && written;
}

class G4StripTest : public ::testing::Test {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }
    vlmtest::TempDir dir;
};

TEST_F(G4StripTest, RowsAreTheSamplesGdalDecodes) {
    const Image image = TestImage(9001, 301);
    const std::string written = dir.File("written.tif");
    const std::string reversed = dir.File("reversed.tif");
    struct Case {
        const char* name;
        std::vector<std::string> options;  // empty: the big-endian, reversed file
    };
    const Case cases[] = {
        {"classic", {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=301"}},
        {"BigTIFF, min-is-white",
         {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=301", "BIGTIFF=YES",
          "PHOTOMETRIC=MINISWHITE"}},
        {"big-endian, least significant bit first", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = written;
        if (c.options.empty()) {
            ASSERT_TRUE(WriteImage(written, image, cases[0].options));
            ASSERT_TRUE(WriteReversedBigEndian(written, reversed, 9001, 301));
            path = reversed;
        } else {
            ASSERT_TRUE(WriteImage(written, image, c.options));
        }
        GDALDataset* dataset = OpenFile(path);
        ASSERT_NE(dataset, nullptr);
        const Image expected = GdalRows(dataset);
        ASSERT_TRUE(expected == image);
        G4Strip strip;
        ASSERT_TRUE(DescribeG4Strip(dataset, strip));
        GDALClose(dataset);
        EXPECT_EQ(strip.leastSignificantBitFirst, c.options.empty());
        uint32_t decoded = 0;
        const Image rows = DecodedRows(strip, decoded);
        ASSERT_EQ(decoded, 301u);
        for (size_t y = 0; y < rows.size(); ++y) {
            SCOPED_TRACE("row " + std::to_string(y));
            ASSERT_TRUE(rows[y] == expected[y]);
        }
    }
}

// A strip cut short stops the decoding (GDAL then reads the file); files of
// several strips, tiles or another codec are not described.
TEST_F(G4StripTest, OnlyWholeSingleG4StripsAreDecoded) {
    const Image image = TestImage(1500, 240);
    const std::string written = dir.File("written.tif");
    ASSERT_TRUE(WriteImage(written, image, {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=240"}));
    const std::string cut = dir.File("cut.tif");
    ASSERT_TRUE(WriteReversedBigEndian(written, cut, 1500, 240, 3000));
    {
        GDALDataset* dataset = OpenFile(cut);
        ASSERT_NE(dataset, nullptr);
        G4Strip strip;
        ASSERT_TRUE(DescribeG4Strip(dataset, strip));
        GDALClose(dataset);
        uint32_t decoded = 0;
        DecodedRows(strip, decoded);
        EXPECT_GT(decoded, 0u);
        EXPECT_LT(decoded, 240u);
    }
    const std::vector<std::string> others[] = {
        {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=5"},
        {"NBITS=1", "COMPRESS=CCITTFAX4", "TILED=YES"},
        {"NBITS=1", "COMPRESS=LZW", "BLOCKYSIZE=240"},
        {"NBITS=8", "COMPRESS=DEFLATE", "BLOCKYSIZE=240"},
    };
    for (const std::vector<std::string>& options : others) {
        SCOPED_TRACE(options[1] + " " + options[2]);
        const std::string path = dir.File("other.tif");
        ASSERT_TRUE(WriteImage(path, image, options));
        GDALDataset* dataset = OpenFile(path);
        ASSERT_NE(dataset, nullptr);
        G4Strip strip;
        EXPECT_FALSE(DescribeG4Strip(dataset, strip));
        GDALClose(dataset);
    }
}

}  // namespace
}  // namespace vlm
