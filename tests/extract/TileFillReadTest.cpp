// A fill's reads of JPEG and DEFLATE tiles decoded by the library against
// GDAL's read of the same GeoTIFF: YCbCr and RGB samples, differenced and
// plain samples, last tiles cut by the image's edge, tiles the file lacks;
// and the files left to GDAL.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "extract/ReadRegionDirect.h"
#include "extract/TileFillRead.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

// Writes small three-band GeoTIFFs to a temporary directory, reopens each and asks
// DescribeFillTiles for a description of its tiles. Where one is expected, the same windows are
// read through a reader built on that description, through GDAL's reader and straight from a tile
// decoder, and whole buffers are compared. Where the layout or pixel format does not qualify, the
// answer has to be null. The readers work on the open dataset, so it is closed only after the last
// read.
const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};

// A GeoTIFF whose tiles below row `written` were never written, compressed
// as `compression` says ("JPEG": YCbCr JPEG).
bool WriteSparse(const std::string& path, int width, int height, int written,
                 const std::string& compression) {
    // GetDriverByName finds only registered drivers, so SetUp has to run before this.
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) return false;
    const std::string compress = "COMPRESS=" + compression;
    const char* photometric = compression == "JPEG" ? "PHOTOMETRIC=YCBCR" : nullptr;
    // GDAL stops at the first null in an option list. For DEFLATE the photometric entry is null
    // and ends the list early, so it has to stay last: an option placed after it would be lost.
    const char* options[] = {"TILED=YES",      "BLOCKXSIZE=128", "BLOCKYSIZE=128",
                             compress.c_str(), "SPARSE_OK=TRUE", photometric,
                             nullptr};
    GDALDatasetUniquePtr ds(
        driver->Create(path.c_str(), width, height, 3, GDT_Byte, const_cast<char**>(options)));
    if (!ds) return false;
    std::vector<uint8_t> rows(static_cast<size_t>(width) * written * 3);
    // Integer division gives 0, 1, 2, 4, 5, 7 and so on, wrapping at 256, so neighbouring samples
    // differ and a shifted or swapped byte shows up.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7 / 5);
    // The buffer is interleaved by pixel: 3 bytes to the next pixel, width * 3 to the next row, 1
    // to the next band. With 256 rows written, the first two rows of 128-pixel tiles are stored
    // and those below stay absent. The dataset closes on return, so the caller can reopen a
    // finished file.
    return ds->RasterIO(GF_Write, 0, 0, width, written, rows.data(), width, written, GDT_Byte, 3,
                        nullptr, 3, width * 3, 1, nullptr) == CE_None;
}

class TileFillRead : public ::testing::Test {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }
    vlmtest::TempDir dir;
};

TEST_F(TileFillRead, DecodedTilesGiveGdalsBytes) {
    const struct {
        const char* name;
        int width, height;
        std::vector<std::string> options;  // one: the sparse file's compression
    } layouts[] = {
        {"YCbCr, tiles of 256, last ones 13 x 139", 781, 651,
         {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}},
        {"RGB samples, tiles of 128", 700, 500,
         {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=JPEG", "PHOTOMETRIC=RGB"}},
        {"YCbCr, tiles below row 256 missing", 600, 520, {"JPEG"}},
        {"DEFLATE differenced, tiles of 256, last ones 13 x 139", 781, 651,
         {"TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=2"}},
        {"DEFLATE, tiles of 128", 700, 500,
         {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE"}},
        {"DEFLATE, tiles below row 256 missing", 600, 520, {"DEFLATE"}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Each pass writes over the same file, which is why the dataset is closed at the end of
        // the pass before.
        const std::string path = dir.File("image.tif");
        if (layout.options.size() == 1) {
            ASSERT_TRUE(
                WriteSparse(path, layout.width, layout.height, 256, layout.options.front()));
        } else {
            ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, layout.width, layout.height,
                                                       GDT_Byte, kRgb, layout.options));
        }
        GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(dataset, nullptr);
        RecursiveLock lock;
        const auto tiles = DescribeFillTiles(dataset, lock, PixelFormat24bppRGB, nullptr);
        ASSERT_NE(tiles, nullptr);
        // The layout's name decides what is expected here: one that uses DEFLATE has to begin with
        // that word.
        EXPECT_EQ(tiles->deflate.has_value(), std::string(layout.name).find("DEFLATE") == 0);
        const RegionReader decoded = TileFillRegionReader(dataset, lock, nullptr, tiles);
        const RegionReader throughGdal = DatasetRegionReader(dataset, lock, nullptr);
        const uint32_t w = static_cast<uint32_t>(layout.width);
        const uint32_t h = static_cast<uint32_t>(layout.height);
        // The whole image, a band of rows as the fill reads them, and a
        // window inside, each across several tiles.
        const struct {
            // The second window covers rows 128 to 383, so in the sparse files it is half stored
            // and half missing tiles. The third covers columns 100 to 456 and rows 130 to 430,
            // starting and ending inside tiles of either size.
            uint32_t x, y, w, h;
        } windows[] = {{0, 0, w, h}, {0, 128, w, 256}, {100, 130, 357, 301}};
        for (const auto& r : windows) {
            SCOPED_TRACE(std::to_string(r.x) + ", " + std::to_string(r.y));
            const size_t bytes = RowStride(PixelFormat24bppRGB, r.w) * r.h;
            // The two fills differ, so a byte that neither reader writes, row padding included,
            // fails the comparison.
            std::vector<uint8_t> ours(bytes, 0x5A), expected(bytes, 0xA5);
            ASSERT_TRUE(decoded(r.x, r.y, r.w, r.h, r.w, r.h, PixelFormat24bppRGB, ours.data()));
            ASSERT_TRUE(
                throughGdal(r.x, r.y, r.w, r.h, r.w, r.h, PixelFormat24bppRGB, expected.data()));
            EXPECT_TRUE(ours == expected);
            // The tiles themselves decode so, not only a read through GDAL
            // after a failed decode.
            const std::unique_ptr<TileDecoder> decoder = tiles->MakeDecoder();
            // This buffer starts at zero, so any byte the decoder leaves alone is compared as
            // zero.
            std::vector<uint8_t> direct(bytes, 0);
            ASSERT_TRUE(DecodeTilesInto(*decoder, dataset, lock, r.x, r.y, r.w, r.h,
                                        direct.data(), RowStride(PixelFormat24bppRGB, r.w), 3,
                                        tiles->offsets));
            EXPECT_TRUE(direct == expected);
        }
        GDALClose(dataset);
    }
}

TEST_F(TileFillRead, OtherFilesAndFormatsAreReadThroughGdal) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        uint32_t pixelFormat;
        bool noData = false;  // band 1 gets a nodata value, which GDAL gives missing tiles
    } cases[] = {
        {"LZW tiles", {"TILED=YES", "COMPRESS=LZW"}, PixelFormat24bppRGB},
        {"DEFLATE strips", {"COMPRESS=DEFLATE", "BLOCKYSIZE=16"}, PixelFormat24bppRGB},
        {"DEFLATE tiles band by band", {"TILED=YES", "COMPRESS=DEFLATE", "INTERLEAVE=BAND"},
         PixelFormat24bppRGB},
        {"DEFLATE tiles with a nodata value", {"TILED=YES", "COMPRESS=DEFLATE"},
         PixelFormat24bppRGB, true},
        {"JPEG strips", {"COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}, PixelFormat24bppRGB},
        {"JPEG tiles band by band",
         {"TILED=YES", "COMPRESS=JPEG", "INTERLEAVE=BAND"}, PixelFormat24bppRGB},
        {"JPEG tiles into 32-bit pixels",
         {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}, PixelFormat32bppARGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("other.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 600, 400, GDT_Byte, kRgb, c.options));
        GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(dataset, nullptr);
        // Set before the tiles are described, since the description has to take it into account.
        // Even a nodata value of 0 is expected to leave the file to GDAL.
        if (c.noData) dataset->GetRasterBand(1)->SetNoDataValue(0);
        RecursiveLock lock;
        // The last case has tiles that the other test accepts for 24-bit pixels, so there the
        // pixel format alone brings the null.
        EXPECT_EQ(DescribeFillTiles(dataset, lock, c.pixelFormat, nullptr), nullptr);
        GDALClose(dataset);
    }
}

}  // namespace
}  // namespace vlm
