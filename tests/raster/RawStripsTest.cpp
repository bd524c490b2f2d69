// Rows read straight from uncompressed strips against GDAL's read of the
// same pixels, and the files whose rows are left to GDAL.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "raster/RawStrips.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

// Three colour bands let the tests below tell apart both the order of samples within a pixel and
// the way bands are stored in the file.
const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};

// Null when GDAL cannot open the path. Otherwise the caller owns the dataset and ends it with
// GDALClose, which the tests do before the same path is written again.
GDALDataset* OpenFile(const std::string& path) {
    return GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
}

class RawStripsTest : public ::testing::Test {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }
    vlmtest::TempDir dir;
};

TEST_F(RawStripsTest, RowsAreTheSamplesGdalReads) {
    // The image has 301 rows, so 7 rows a strip makes 43 strips, while BLOCKYSIZE=301 puts the
    // whole image in one.
    const struct {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        {"strips of 7 rows", {"TILED=NO", "BLOCKYSIZE=7"}},
        {"one strip, BigTIFF", {"TILED=NO", "BLOCKYSIZE=301", "BIGTIFF=YES"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 411, 301, GDT_Byte, kRgb, c.options));
        GDALDataset* dataset = OpenFile(path);
        ASSERT_NE(dataset, nullptr);
        RawStrips strips;
        ASSERT_TRUE(DescribeRawStrips(dataset, strips));
        EXPECT_EQ(strips.samples, 3u);
        RawRowReader reader(strips);
        // Whole rows across strips, and a window of columns.
        const struct {
            // With 7-row strips the first window, rows 3 to 42, starts inside strip 0 and ends on
            // the first row of strip 6. The second takes columns 17 to 116 and ends on the image's
            // last row, 300.
            int x, y, w, h;
        } windows[] = {{0, 3, 411, 40}, {17, 290, 100, 11}};
        for (const auto& w : windows) {
            // As the file holds the samples, and each pixel's reversed.
            for (const bool reversed : {false, true}) {
                SCOPED_TRACE(reversed ? "reversed" : "in order");
                // One byte more than the packed row, 411 * 3 + 1 = 1234 for the first window, so a
                // reader that ignores the stride puts its second row in the wrong place. Both
                // buffers start as zeros, so the final comparison also covers this spare byte.
                const size_t stride = static_cast<size_t>(w.w) * 3 + 1;
                std::vector<uint8_t> expected(stride * w.h, 0), ours(stride * w.h, 0);
                int bands[3] = {1, 2, 3};
                if (reversed) std::swap(bands[0], bands[2]);
                // Pixel spacing 3, line spacing `stride` and band spacing 1 make GDAL interleave
                // the samples: sample k of pixel x in row y lands at y * stride + 3 * x + k.
                ASSERT_EQ(dataset->RasterIO(GF_Read, w.x, w.y, w.w, w.h, expected.data(), w.w,
                                            w.h, GDT_Byte, 3, bands, 3,
                                            static_cast<GSpacing>(stride), 1, nullptr),
                          CE_None);
                // The reader counts samples from 0 and GDAL counts bands from 1, so {2, 1, 0} here
                // matches bands {3, 2, 1} above. A null order keeps the file's own.
                const int order[3] = {2, 1, 0};
                ASSERT_TRUE(reader.Read(w.y, w.h, w.x, w.w, ours.data(), stride,
                                        reversed ? order : nullptr));
                EXPECT_TRUE(ours == expected);
            }
        }
        // Rows 290 to 301 run one past the last row, 300, and the read is refused as a whole.
        EXPECT_FALSE(reader.Read(290, 12, 0, 411, std::vector<uint8_t>(411 * 3 * 12).data(),
                                 411 * 3));
        GDALClose(dataset);
    }
}

TEST_F(RawStripsTest, OtherStoragesAreLeftToGdal) {
    // Each entry departs from the plain layout in one way: compressed, tiled, or with its bands
    // stored apart.
    const std::vector<std::string> others[] = {
        {"TILED=NO", "COMPRESS=DEFLATE"},
        {"TILED=YES"},
        {"TILED=NO", "INTERLEAVE=BAND"},
    };
    for (const std::vector<std::string>& options : others) {
        SCOPED_TRACE(options.back());
        const std::string path = dir.File("other.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 200, 100, GDT_Byte, kRgb, options));
        GDALDataset* dataset = OpenFile(path);
        ASSERT_NE(dataset, nullptr);
        RawStrips strips;
        EXPECT_FALSE(DescribeRawStrips(dataset, strips));
        GDALClose(dataset);
    }
    const std::string wide = dir.File("uint16.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(wide, 200, 100, GDT_UInt16, kRgb, {"TILED=NO"}));
    // The file cut short: its last strips lie past its end.
    const std::string cut = dir.File("cut.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(cut, 200, 100, GDT_Byte, kRgb,
                                               {"TILED=NO", "BLOCKYSIZE=10"}));
    {
        GDALDataset* dataset = OpenFile(cut);
        ASSERT_NE(dataset, nullptr);
        RawStrips strips;
        // The intact file has to qualify first, so that the refusal further down can only come
        // from the missing byte.
        ASSERT_TRUE(DescribeRawStrips(dataset, strips));
        GDALClose(dataset);
        // GDAL writes the last strip at the file's end; its last byte goes.
        std::FILE* file = std::fopen(cut.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 0, SEEK_END);
        std::vector<char> bytes(static_cast<size_t>(std::ftell(file)));
        std::fseek(file, 0, SEEK_SET);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
        // Strips hold 10 * 200 * 3 = 6000 bytes. This confirms that the last one ends the file, so
        // the cut removes pixel data and leaves the TIFF directory whole.
        ASSERT_EQ(bytes.size(), strips.offsets.back() + 10 * 200 * 3);
        bytes.resize(bytes.size() - 1);
        file = std::fopen(cut.c_str(), "wb");
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }
    // Both files must still open in GDAL; it is only the direct strip read that turns them down,
    // one for its two-byte samples and one for its short last strip.
    for (const std::string& path : {wide, cut}) {
        SCOPED_TRACE(path);
        GDALDataset* dataset = OpenFile(path);
        ASSERT_NE(dataset, nullptr);
        RawStrips strips;
        EXPECT_FALSE(DescribeRawStrips(dataset, strips));
        GDALClose(dataset);
    }
}

}  // namespace
}  // namespace vlm
