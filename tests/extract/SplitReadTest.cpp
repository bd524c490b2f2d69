// A direct read split into block-aligned parts on several dataset handles
// gives the bytes of the single read, for every codec, tile and strip layout,
// odd size, buffer size and number of handles; and GDAL's sampling as the
// split models it.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "bitmap/BitmapSlot.h"
#include "extract/ReadRegionDirect.h"
#include "extract/SplitRead.h"
#include "raster/DatasetHandles.h"
#include "raster/Rendering.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

std::vector<uint8_t> Bytes(const BitmapSlot& slot) {
    const size_t size = static_cast<size_t>(slot.info.stride) * slot.info.height;
    return std::vector<uint8_t>(slot.info.scan0, slot.info.scan0 + size);
}

// The first byte at which two reads differ, as "row r, byte b", or "" when
// they are the same.
std::string FirstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual, int32_t stride) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i])
            return "row " + std::to_string(i / static_cast<size_t>(stride)) + ", byte " +
                   std::to_string(i % static_cast<size_t>(stride));
    }
    return "";
}

// 2,317 x 1,931: 4.47 million pixels, above the size from which reads are
// split, with last tiles of 13 x 139 pixels at 256 and of 13 x 11 at 64.
constexpr int kWidth = 2317, kHeight = 1931;

// Which reads of a layout are split.
enum class Splits {
    All,
    None,
    // Those GDAL serves at full resolution; it reads the others from its
    // overview of factor 2 or more, which it takes for a nearest-neighbour
    // read shrunk on both axes by more than 2 / 1.2 on the less shrunk one.
    AtFullResolution,
    // Of a file with overviews of its own: reads shrunk on both axes or on
    // neither (a read shrunk on one reaches them by another path of GDAL's), ...
    ShrunkOnBothAxes,
    // ... and of those, the ones GDAL serves at full resolution, when the
    // bands are read one by one.
    ShrunkOnBothAxesAtFullResolution,
};

struct Layout {
    const char* name;
    GDALDataType type;
    std::vector<GDALColorInterp> bands;
    std::vector<std::string> options;
    bool palette;
    uint32_t pixelFormat;
    bool overviews;  // internal overviews of 2 and 4, which GDAL reads from
    Splits splits;
    int width = kWidth;
    int height = kHeight;
    // Reads through GDAL's implicit overview decode the file's JPEG tiles
    // themselves, and must still give GDAL's bytes.
    bool decodesTiles = false;
};

struct Request {
    uint32_t x, y, w, h, bw, bh;
};

const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};

const Layout kLayouts[] = {
    {"RGB uncompressed tiled", GDT_Byte, kRgb, {"TILED=YES"}, false, PixelFormat24bppRGB, false,
     Splits::All},
    {"RGB DEFLATE tiled 64", GDT_Byte, kRgb,
     {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE", "PREDICTOR=2"}, false,
     PixelFormat24bppRGB, false, Splits::All},
    {"RGB LZW tiled", GDT_Byte, kRgb, {"TILED=YES", "COMPRESS=LZW", "PREDICTOR=2"}, false,
     PixelFormat24bppRGB, false, Splits::All},
    {"RGB LZW strips of one row", GDT_Byte, kRgb, {"TILED=NO", "BLOCKYSIZE=1", "COMPRESS=LZW"},
     false, PixelFormat24bppRGB, false, Splits::All},
    {"RGB strips of 16 rows, band interleaved", GDT_Byte, kRgb,
     {"TILED=NO", "BLOCKYSIZE=16", "INTERLEAVE=BAND"}, false, PixelFormat24bppRGB, false,
     Splits::All},
    // GDAL reads an uncompressed single strip in rows; a compressed one is
    // one block, which nothing would gain from splitting.
    {"RGB DEFLATE in one strip", GDT_Byte, kRgb,
     {"TILED=NO", "BLOCKYSIZE=4000", "COMPRESS=DEFLATE"}, false, PixelFormat24bppRGB, false,
     Splits::None},
    // Read through GDAL's implicit overviews (decoded at a reduced scale),
    // 2,312 x 1,928: last tiles of 8 x 136 pixels, which every scale of
    // 1/2, 1/4 and 1/8 divides.
    {"RGB JPEG YCbCr tiled", GDT_Byte, kRgb, {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"},
     false, PixelFormat24bppRGB, false, Splits::All, 2312, 1928, true},
    {"RGB JPEG tiled 128, RGB samples", GDT_Byte, kRgb,
     {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=JPEG", "PHOTOMETRIC=RGB"}, false,
     PixelFormat24bppRGB, false, Splits::All, 2312, 1928, true},
    {"RGB JPEG tiled 128, band interleaved", GDT_Byte, kRgb,
     {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=JPEG", "INTERLEAVE=BAND"}, false,
     PixelFormat24bppRGB, false, Splits::All, 2312, 1928},
    // Last tiles that a reduced scale does not divide (13 x 139 pixels; and
    // one column of 1 pixel): GDAL 3.6 decodes such edge blocks from a
    // stream it cuts short, leaving in them what the handle decoded before,
    // so these are read in one piece and give the single read's bytes.
    {"RGB JPEG YCbCr tiled, last tiles 13 x 139", GDT_Byte, kRgb,
     {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}, false, PixelFormat24bppRGB, false,
     Splits::AtFullResolution},
    {"RGB JPEG YCbCr tiled, last tile column 1 pixel wide", GDT_Byte, kRgb,
     {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"}, false, PixelFormat24bppRGB, false,
     Splits::AtFullResolution, 5121, 1024},
    {"RGB tiled with overviews", GDT_Byte, kRgb, {"TILED=YES", "COMPRESS=DEFLATE"}, false,
     PixelFormat24bppRGB, true, Splits::ShrunkOnBothAxes},
    {"RGBA DEFLATE tiled (alpha in a read of its own)", GDT_Byte,
     {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
     {"TILED=YES", "COMPRESS=DEFLATE", "ALPHA=YES"}, false, PixelFormat32bppARGB, false,
     Splits::All},
    {"CMYK tiled", GDT_Byte, {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
     {"TILED=YES", "PHOTOMETRIC=SEPARATED"}, false, PixelFormat32bppCMYK, false, Splits::All},
    // Bands read one by one.
    {"16-bit gray DEFLATE tiled", GDT_UInt16, {GCI_GrayIndex}, {"TILED=YES", "COMPRESS=DEFLATE"},
     false, PixelFormat16bppGrayScale, false, Splits::All},
    {"palette LZW strips of 8 rows", GDT_Byte, {GCI_PaletteIndex},
     {"TILED=NO", "BLOCKYSIZE=8", "COMPRESS=LZW"}, true, PixelFormat32bppARGB, false, Splits::All},
    // Band reads of a file with overviews would each choose an overview.
    {"16-bit gray tiled with overviews", GDT_UInt16, {GCI_GrayIndex}, {"TILED=YES"}, false,
     PixelFormat16bppGrayScale, true, Splits::ShrunkOnBothAxesAtFullResolution},
};

// The requests on a w x h image.
std::vector<Request> Requests(uint32_t w, uint32_t h) {
    return {
        {0, 0, w, h, 800, 667},          // about 2.9 : 1 on 2,317 x 1,931
        {0, 0, w, h, 452, 200},          // column steps whose sums fall on whole pixels
        {0, 0, w, h, 901, 599},          // ratios that are not whole
        {0, 0, w, h, 97, h - 132},       // few columns, rows almost 1 : 1
        {13, 7, w - 16, h - 31, 1001, 767},  // a region, odd everything
        {0, 0, w, h, w, 1000},           // one axis 1 : 1
        {0, 0, w, h, 140, 120},          // over 16 : 1
        {1000, 300, 801, 601, 801, 601}, // a full-resolution window: split when compressed
    };
}

// Whether a layout's file is compressed: its reads are split from fewer pixels.
bool Compressed(const Layout& layout) {
    return std::any_of(layout.options.begin(), layout.options.end(),
                       [](const std::string& o) { return o.rfind("COMPRESS=", 0) == 0; });
}

// A pixel-interleaved JPEG file, whose tiles reads at full scale decode
// themselves (and must still give GDAL's bytes).
bool JpegTilesTogether(const Layout& layout) {
    const auto has = [&](const char* option) {
        return std::find(layout.options.begin(), layout.options.end(), option) !=
               layout.options.end();
    };
    return has("TILED=YES") && has("COMPRESS=JPEG") && !has("INTERLEAVE=BAND");
}

TEST(SplitRead, PartsGiveTheBytesOfTheSingleRead) {
    vlmtest::TempDir dir;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, layout.width, layout.height, layout.type,
                                                   layout.bands, layout.options, layout.palette));
        if (layout.overviews) {
            ASSERT_TRUE(vlmtest::AddOverviews(path));
        }
        constexpr int kHandles = 8;
        DatasetHandles handles;
        ASSERT_EQ(handles.Open(vlmtest::Wide(path).c_str(), kHandles,
                               static_cast<uint32_t>(layout.width),
                               static_cast<uint32_t>(layout.height),
                               static_cast<int>(layout.bands.size())),
                  static_cast<size_t>(kHandles));
        RecursiveLock locks[kHandles];
        for (const Request& r : Requests(static_cast<uint32_t>(layout.width),
                                         static_cast<uint32_t>(layout.height))) {
            SCOPED_TRACE(std::to_string(r.bw) + " x " + std::to_string(r.bh) + " from " +
                         std::to_string(r.w) + " x " + std::to_string(r.h));
            // The reference: today's single read, on a handle of its own.
            BitmapSlot single;
            ASSERT_TRUE(ReadRegionDirect(single, handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                         r.bw, r.bh, layout.pixelFormat, nullptr));
            const std::vector<uint8_t> expected = Bytes(single);
            // Not all zero: the comparison has pixels to compare.
            ASSERT_NE(std::count(expected.begin(), expected.end(), 0),
                      static_cast<std::ptrdiff_t>(expected.size()));
            for (const int count : {1, 2, 3, 5, 8}) {
                SCOPED_TRACE(std::to_string(count) + " handles");
                // Handles 1 .. count - 1 help handle 0's read; handle 0 read
                // the reference, so its cached blocks serve the split too,
                // and the helpers start cold.
                std::vector<HelperHandle> helpers;
                for (int k = 1; k < count; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
                SplitPlan plan;
                const bool planned =
                    PlanSplitRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h, r.bw, r.bh,
                                  layout.pixelFormat, static_cast<size_t>(count), plan);
                const bool bothShrunk = r.bw < r.w && r.bh < r.h;
                const bool unshrunk = r.bw == r.w && r.bh == r.h;
                const bool throughOverview =
                    bothShrunk &&
                    std::min(static_cast<double>(r.w) / r.bw, static_cast<double>(r.h) / r.bh) *
                            1.2 > 2.0;
                bool splits = false;
                switch (layout.splits) {
                    case Splits::All: splits = true; break;
                    case Splits::None: splits = false; break;
                    case Splits::AtFullResolution: splits = !throughOverview; break;
                    case Splits::ShrunkOnBothAxes: splits = bothShrunk || unshrunk; break;
                    case Splits::ShrunkOnBothAxesAtFullResolution:
                        splits = (bothShrunk || unshrunk) && !throughOverview;
                        break;
                }
                const uint64_t pixels = uint64_t{r.w} * r.h;
                if (pixels < (Compressed(layout) ? kMinSplitCompressedPixels
                                                 : kMinSplitSourcePixels))
                    splits = false;
                EXPECT_EQ(planned, splits && count > 1);
                if (planned) {
                    EXPECT_GE(plan.parts.size(), 2u);
                    EXPECT_EQ(plan.tiles.has_value(),
                              (layout.decodesTiles && throughOverview) ||
                                  (JpegTilesTogether(layout) && unshrunk));
                }
                BitmapSlot split;
                ASSERT_TRUE(ReadRegionDirectSplit(split, handles.Handle(0), locks[0], helpers, plan,
                                                  r.x, r.y, r.w, r.h, r.bw, r.bh,
                                                  layout.pixelFormat));
                EXPECT_EQ(split.info.width, r.bw);
                EXPECT_EQ(split.info.height, r.bh);
                EXPECT_EQ(split.regionX, r.x);
                EXPECT_EQ(split.regionWidth, r.w);
                EXPECT_TRUE(split.ownsBuffer);
                EXPECT_EQ(FirstDifference(expected, Bytes(split), single.info.stride), "");
            }
        }
    }
}

// A stretched 16-bit band with nodata drawn as gray in ARGB, alpha from its
// mask: the split's parts stretch and mask as the single read does.
TEST(SplitRead, RenderedPartsGiveTheBytesOfTheRenderedSingleRead) {
    vlmtest::TempDir dir;
    const std::string path = dir.File("image.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, kWidth, kHeight, GDT_UInt16, {GCI_GrayIndex},
                                               {"TILED=YES", "COMPRESS=DEFLATE"}, false));
    {
        // The value of the first pixel becomes nodata, so the mask has holes.
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        ASSERT_NE(ds, nullptr);
        uint16_t first = 0;
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 1, 1, &first, 1, 1, GDT_UInt16, 0,
                                                 0, nullptr),
                  CE_None);
        ASSERT_EQ(ds->GetRasterBand(1)->SetNoDataValue(first), CE_None);
    }
    constexpr int kHandles = 4;
    DatasetHandles handles;
    ASSERT_EQ(handles.Open(vlmtest::Wide(path).c_str(), kHandles, kWidth, kHeight, 1),
              static_cast<size_t>(kHandles));
    RecursiveLock locks[kHandles];
    ImageRendering rendering;
    rendering.stretch = StretchMode::Percentiles;
    rendering.transparentNoData = true;
    rendering.grayInArgb = true;
    rendering.maskBands = {1};
    rendering.bands =
        ComputeImageStretch(handles.Handle(0), PixelFormat32bppARGB, StretchMode::Percentiles);
    ASSERT_NE(rendering.StretchOf(1), nullptr);
    for (const Request& r : Requests(kWidth, kHeight)) {
        SCOPED_TRACE(std::to_string(r.bw) + " x " + std::to_string(r.bh));
        BitmapSlot single;
        ASSERT_TRUE(ReadRegionDirect(single, handles.Handle(0), locks[0], r.x, r.y, r.w, r.h, r.bw,
                                     r.bh, PixelFormat32bppARGB, nullptr, &rendering));
        const std::vector<uint8_t> expected = Bytes(single);
        size_t transparent = 0;
        for (size_t i = 3; i < expected.size(); i += 4) transparent += expected[i] == 0;
        EXPECT_GT(transparent, 0u);
        std::vector<HelperHandle> helpers;
        for (int k = 1; k < kHandles; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
        SplitPlan plan;
        ASSERT_TRUE(PlanSplitRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h, r.bw, r.bh,
                                  PixelFormat32bppARGB, kHandles, plan));
        BitmapSlot split;
        ASSERT_TRUE(ReadRegionDirectSplit(split, handles.Handle(0), locks[0], helpers, plan, r.x,
                                          r.y, r.w, r.h, r.bw, r.bh, PixelFormat32bppARGB,
                                          &rendering));
        EXPECT_EQ(FirstDifference(expected, Bytes(split), single.info.stride), "");
    }
}

// A JPEG file whose lower tiles were never written: GDAL reads them as
// zeros, and so do the parts that decode the tiles themselves.
TEST(SplitRead, TilesMissingFromAJpegFileReadAsZeros) {
    vlmtest::TempDir dir;
    const std::string path = dir.File("sparse.tif");
    constexpr int kW = 2312, kH = 1928, kWritten = 1024;
    {
        GDALAllRegister();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        ASSERT_NE(driver, nullptr);
        const char* options[] = {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR",
                                 "SPARSE_OK=TRUE", nullptr};
        GDALDatasetUniquePtr ds(driver->Create(path.c_str(), kW, kH, 3, GDT_Byte,
                                               const_cast<char**>(options)));
        ASSERT_NE(ds, nullptr);
        std::vector<uint8_t> rows(static_cast<size_t>(kW) * kWritten * 3);
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 7 / 5);
        ASSERT_EQ(ds->RasterIO(GF_Write, 0, 0, kW, kWritten, rows.data(), kW, kWritten, GDT_Byte,
                               3, nullptr, 3, kW * 3, 1, nullptr),
                  CE_None);
    }
    constexpr int kHandles = 4;
    DatasetHandles handles;
    ASSERT_EQ(handles.Open(vlmtest::Wide(path).c_str(), kHandles, kW, kH, 3),
              static_cast<size_t>(kHandles));
    RecursiveLock locks[kHandles];
    BitmapSlot single;
    ASSERT_TRUE(ReadRegionDirect(single, handles.Handle(0), locks[0], 0, 0, kW, kH, 800, 667,
                                 PixelFormat24bppRGB, nullptr));
    const std::vector<uint8_t> expected = Bytes(single);
    const size_t stride = static_cast<size_t>(single.info.stride);
    // Written rows above, zeros below: both kinds of tile are compared.
    EXPECT_NE(std::count(expected.begin(), expected.begin() + 100 * stride, 0),
              static_cast<std::ptrdiff_t>(100 * stride));
    EXPECT_EQ(std::count(expected.end() - 100 * stride, expected.end(), 0),
              static_cast<std::ptrdiff_t>(100 * stride));
    std::vector<HelperHandle> helpers;
    for (int k = 1; k < kHandles; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
    SplitPlan plan;
    ASSERT_TRUE(PlanSplitRead(handles.Handle(0), locks[0], 0, 0, kW, kH, 800, 667,
                              PixelFormat24bppRGB, kHandles, plan));
    EXPECT_TRUE(plan.tiles.has_value());
    BitmapSlot split;
    ASSERT_TRUE(ReadRegionDirectSplit(split, handles.Handle(0), locks[0], helpers, plan, 0, 0, kW,
                                      kH, 800, 667, PixelFormat24bppRGB));
    EXPECT_EQ(FirstDifference(expected, Bytes(split), single.info.stride), "");
}

// GDAL's sampling, worked out here from the rule it documents for a
// nearest-neighbour read (the pixel whose centre the buffer pixel's centre
// falls in), in exact rational arithmetic, against the split's model of it.
TEST(SplitRead, SampledRowsAndColumnsAreThePixelsWhoseCentresTheyFallIn) {
    struct Case {
        int offset, size, count;
    };
    const Case cases[] = {{0, 2317, 800}, {0, 2317, 452}, {13, 2301, 1001}, {0, 20000, 800},
                          {0, 15000, 600}, {5, 7, 7},      {0, 1931, 1799}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " into " + std::to_string(c.count));
        const std::vector<int> rows = detail::SampledRows(
            c.offset, c.size, static_cast<uint32_t>(c.count), c.offset + c.size);
        const std::vector<int> columns = detail::SampledColumns(
            c.offset, c.size, static_cast<uint32_t>(c.count), c.offset + c.size);
        for (int i = 0; i < c.count; ++i) {
            // floor(offset + (2i + 1) size / (2 count)), exactly, in integers.
            const long long expected =
                c.offset + (static_cast<long long>(2 * i + 1) * c.size) / (2LL * c.count);
            EXPECT_EQ(rows[static_cast<size_t>(i)], expected) << "row " << i;
            // Summed steps may fall just short of a whole pixel; never by
            // more than one.
            EXPECT_LE(std::llabs(columns[static_cast<size_t>(i)] - expected), 1) << "column " << i;
        }
    }
}

TEST(SplitRead, ColumnWindowsRepeatTheWholeReadsWalk) {
    // 2,317 columns into 452: a step of 5.126..., whose running sums land
    // next to whole pixels; every start column gets a window on which GDAL's
    // walk gives the whole read's columns.
    const std::vector<int> whole = detail::SampledColumns(0.0, 2317.0, 452, 2317);
    for (uint32_t first : {0u, 1u, 56u, 57u, 113u, 300u, 451u}) {
        SCOPED_TRACE(first);
        const uint32_t count = 452 - first;
        double off = 0.0, size = 0.0;
        ASSERT_TRUE(detail::ColumnSubWindow(0.0, 2317.0, 452, first, count, 2317, off, size));
        EXPECT_EQ(detail::SampledColumns(off, size, count, 2317),
                  std::vector<int>(whole.begin() + first, whole.end()));
    }
    double off = 0.0, size = 0.0;
    EXPECT_FALSE(detail::ColumnSubWindow(0.0, 2317.0, 452, 400, 53, 2317, off, size))
        << "past the read's last column";
}

TEST(SplitRead, JpegAndUncompressedWorkersStopAtFourOthersGoOn) {
    EXPECT_EQ(CodecReadWorkers("JPEG"), 4u);
    EXPECT_EQ(CodecReadWorkers("YCbCr JPEG"), 4u);
    EXPECT_EQ(CodecReadWorkers(nullptr), 4u);
    EXPECT_GT(CodecReadWorkers("DEFLATE"), 64u);
    EXPECT_GT(CodecReadWorkers("LZW"), 64u);
}

}  // namespace
}  // namespace vlm
