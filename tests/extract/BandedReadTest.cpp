// A direct read split into bands of rows on several dataset handles, and one
// that reads all bands in one GDAL call, give the bytes of the band-by-band
// single read, for every layout, pixel format and scale.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "bitmap/BitmapSlot.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "extract/SplitRead.h"
#include "raster/DatasetHandles.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

// The buffer a filled slot describes, row padding included.
std::vector<uint8_t> Bytes(const BitmapSlot& slot) {
    const size_t size = static_cast<size_t>(slot.info.stride) * slot.info.height;
    return std::vector<uint8_t>(slot.info.scan0, slot.info.scan0 + size);
}

TEST(BandedRead, BandsOnSeveralHandlesGiveTheBytesOfOneRead) {
    vlmtest::TempDir dir;
    // 2,400 x 1,800: 4.32 million pixels, above the size from which reads go
    // in bands.
    constexpr int kWidth = 2400, kHeight = 1800;
    struct Layout {
        const char* name;
        GDALDataType type;
        std::vector<GDALColorInterp> bands;
        std::vector<std::string> options;
        bool palette;
        uint32_t pixelFormat;
        bool overviews = false;  // GDAL serves downsampled reads from them
    };
    const std::vector<GDALColorInterp> rgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
    const Layout layouts[] = {
        // With implicit overviews, which GDAL serves downsampled reads from:
        // read in one piece.
        {"RGB JPEG YCbCr tiled", GDT_Byte, rgb,
         {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}, false, PixelFormat24bppRGB},
        {"RGB JPEG tiled 96, band interleaved", GDT_Byte, rgb,
         {"TILED=YES", "BLOCKXSIZE=96", "BLOCKYSIZE=96", "COMPRESS=JPEG", "INTERLEAVE=BAND"},
         false, PixelFormat24bppRGB},
        {"RGB DEFLATE tiled 128", GDT_Byte, rgb,
         {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", "PREDICTOR=2"},
         false, PixelFormat24bppRGB},
        {"RGB striped, one row a strip", GDT_Byte, rgb, {"TILED=NO", "BLOCKYSIZE=1"}, false,
         PixelFormat24bppRGB},
        {"RGBA LZW striped 9 rows, band interleaved", GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         {"TILED=NO", "BLOCKYSIZE=9", "COMPRESS=LZW", "ALPHA=YES", "INTERLEAVE=BAND"}, false,
         PixelFormat32bppARGB},
        {"16-bit gray tiled", GDT_UInt16, {GCI_GrayIndex}, {"TILED=YES"}, false,
         PixelFormat16bppGrayScale},
        {"CMYK tiled 64", GDT_Byte, {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
         {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "PHOTOMETRIC=SEPARATED"}, false,
         PixelFormat32bppCMYK},
        {"palette striped 32 rows", GDT_Byte, {GCI_PaletteIndex},
         {"TILED=NO", "BLOCKYSIZE=32"}, true, PixelFormat32bppARGB},
        {"RGB tiled with overviews", GDT_Byte, rgb, {"TILED=YES"}, false, PixelFormat24bppRGB,
         true},
    };
    struct Request {
        uint32_t x, y, w, h, bw, bh;
    };
    const Request requests[] = {
        {0, 0, kWidth, kHeight, 800, 600},     // an exact 3:1
        {0, 0, kWidth, kHeight, 801, 599},     // ratios that are not whole
        {0, 0, kWidth, kHeight, 97, 1799},     // few columns, rows almost 1:1
        {13, 7, 2371, 1789, 1001, 767},        // a region, odd everything
        {100, 40, 2000, 2000 - 241, 2000, 1759},  // 1:1, bands of whole rows
        {0, 0, kWidth, kHeight, 64, 33},       // bands of the smallest allowed height
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, kWidth, kHeight, layout.type,
                                                   layout.bands, layout.options, layout.palette));
        if (layout.overviews) {
            ASSERT_TRUE(vlmtest::AddOverviews(path));
        }
        const std::wstring name = vlmtest::Wide(path);
        DatasetHandles handles;
        ASSERT_EQ(handles.Open(name.c_str(), 4, kWidth, kHeight,
                               static_cast<int>(layout.bands.size())),
                  4u);
        ASSERT_TRUE(handles.ReadApart());
        RecursiveLock locks[4];
        std::vector<HelperHandle> helpers;
        for (size_t k = 1; k < 4; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
        for (const Request& r : requests) {
            SCOPED_TRACE(std::to_string(r.bw) + " x " + std::to_string(r.bh));
            // The reference: each band read on its own, one read.
            BitmapSlot single, banded, together;
            detail::SetBandsTogether(false);
            ASSERT_TRUE(ReadRegionDirect(single, handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                         r.bw, r.bh, layout.pixelFormat, nullptr));
            detail::SetBandsTogether(true);
            ASSERT_TRUE(ReadRegionDirect(together, handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                         r.bw, r.bh, layout.pixelFormat, nullptr));
            EXPECT_TRUE(Bytes(together) == Bytes(single)) << "all bands in one read";
            SplitPlan plan;
            PlanSplitRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h, r.bw, r.bh,
                          layout.pixelFormat, helpers.size() + 1, plan);
            ASSERT_TRUE(ReadRegionDirectSplit(banded, handles.Handle(0), locks[0], helpers, plan,
                                              r.x, r.y, r.w, r.h, r.bw, r.bh,
                                              layout.pixelFormat));
            EXPECT_EQ(banded.info.width, r.bw);
            EXPECT_EQ(banded.info.height, r.bh);
            EXPECT_EQ(banded.regionX, r.x);
            EXPECT_EQ(banded.regionHeight, r.h);
            EXPECT_TRUE(banded.ownsBuffer);
            EXPECT_NE(banded.bitmap, nullptr);
            const std::vector<uint8_t> expected = Bytes(single);
            const std::vector<uint8_t> actual = Bytes(banded);
            ASSERT_EQ(actual.size(), expected.size());
            size_t firstDifference = expected.size();
            for (size_t i = 0; i < expected.size(); ++i) {
                if (actual[i] != expected[i]) {
                    firstDifference = i;
                    break;
                }
            }
            EXPECT_EQ(firstDifference, expected.size())
                << "first different byte in row " << firstDifference / single.info.stride;
            // Not all zero: the comparison has pixels to compare.
            EXPECT_NE(std::count(expected.begin(), expected.end(), 0),
                      static_cast<std::ptrdiff_t>(expected.size()));
        }
    }
}

TEST(BandedRead, SmallReadsAndFewRowsStayOneRead) {
    vlmtest::TempDir dir;
    const std::string path = dir.File("small.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 1000, 1000, GDT_Byte, {GCI_GrayIndex},
                                               {"TILED=YES"}));
    DatasetHandles handles;
    ASSERT_EQ(handles.Open(vlmtest::Wide(path).c_str(), 2, 1000, 1000, 1), 2u);
    // A helper whose lock is held would stop a band read on it; one read alone
    // never touches it.
    RecursiveLock locks[2];
    const std::vector<HelperHandle> helpers = {{handles.Handle(1), &locks[1]}};
    locks[1].lock();
    BitmapSlot slot;
    SplitPlan plan;
    EXPECT_FALSE(PlanSplitRead(handles.Handle(0), locks[0], 0, 0, 1000, 1000, 500, 500,
                               PixelFormat16bppGrayScale, helpers.size() + 1, plan));
    EXPECT_TRUE(plan.parts.empty());
    EXPECT_TRUE(ReadRegionDirectSplit(slot, handles.Handle(0), locks[0], helpers, plan, 0, 0, 1000,
                                      1000, 500, 500, PixelFormat16bppGrayScale));
    locks[1].unlock();
    EXPECT_EQ(slot.info.width, 500u);
}

}  // namespace
}  // namespace vlm
