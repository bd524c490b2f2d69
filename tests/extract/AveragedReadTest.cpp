// Averaged direct reads: every buffer pixel the exact area mean of the image's
// pixels under it, in every pixel format and rendering; GDAL's own averaged
// read agrees where it averages the same samples; split reads give the bytes
// of the read in one piece, also when a handle fails; files decoded from
// their top are read in one piece.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "bitmap/PixelFormat.h"
#include "extract/AveragedRead.h"
#include "extract/ReadRegionDirect.h"
#include "extract/SplitRead.h"
#include "proxy/AreaAverageReference.h"
#include "raster/DatasetHandles.h"
#include "raster/Rendering.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

std::vector<uint8_t> Bytes(const BitmapSlot& slot) {
    const size_t size = static_cast<size_t>(slot.info.stride) * slot.info.height;
    return std::vector<uint8_t>(slot.info.scan0, slot.info.scan0 + size);
}

const vlmtest::Layout& LayoutOf(uint32_t pixelFormat) {
    for (const vlmtest::Layout& layout : vlmtest::kLayouts)
        if (layout.format == pixelFormat) return layout;
    return vlmtest::kLayouts[0];
}

// A drawing: thin black lines (one pixel wide, some diagonal) on white, one
// band of 0 (white) and 1 (black) with a two-entry colour table, written by
// GDAL with `options`.
bool WriteDrawing(const std::string& path, int width, int height,
                  const std::vector<std::string>& options) {
    vlmtest::EnsureGdal();
    GDALDataset* memory = GetGDALDriverManager()->GetDriverByName("MEM")->Create(
        "", width, height, 1, GDT_Byte, nullptr);
    if (memory == nullptr) return false;
    std::vector<uint8_t> row(static_cast<size_t>(width));
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) {
        for (int x = 0; x < width; ++x)
            row[static_cast<size_t>(x)] = x % 53 == 0 || y % 41 == 0 || (x + 2 * y) % 211 == 0;
        ok = memory->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width, 1, row.data(), width, 1,
                                                GDT_Byte, 0, 0, nullptr) == CE_None;
    }
    GDALColorTable table;
    const GDALColorEntry white{255, 255, 255, 255}, black{0, 0, 0, 255};
    table.SetColorEntry(0, &white);
    table.SetColorEntry(1, &black);
    memory->GetRasterBand(1)->SetColorTable(&table);
    std::vector<const char*> list;
    for (const std::string& option : options) list.push_back(option.c_str());
    list.push_back(nullptr);
    GDALDataset* file =
        ok ? GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
                 path.c_str(), memory, FALSE, const_cast<char**>(list.data()), nullptr, nullptr)
           : nullptr;
    GDALClose(memory);
    if (file == nullptr) return false;
    GDALClose(file);
    return true;
}

struct Layout {
    const char* name;
    GDALDataType type;
    std::vector<GDALColorInterp> bands;
    std::vector<std::string> options;
    bool palette;
    uint32_t pixelFormat;
    bool alphaWeighted = false;
    bool drawing = false;  // WriteDrawing instead of the textured image
    bool overviews = false;
    int width = 2317;
    int height = 1931;
    bool reducedDecoding = false;  // JPEG tiles decoded at a reduced scale
    // Gray with nodata 0 around a tilted square, drawn transparent there.
    bool noData = false;
};

const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
const std::vector<GDALColorInterp> kRgba = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand,
                                            GCI_AlphaBand};

// 2,317 x 1,931 images hold 4.47 million pixels, above the size from which
// reads are split. The alpha-weighted reference is slow, so its image is small.
const Layout kLayouts[] = {
    {"RGB DEFLATE tiled", GDT_Byte, kRgb, {"TILED=YES", "COMPRESS=DEFLATE"}, false,
     PixelFormat24bppRGB},
    {"RGB uncompressed strips of one row", GDT_Byte, kRgb, {"TILED=NO", "BLOCKYSIZE=1"}, false,
     PixelFormat24bppRGB},
    {"RGB LZW strips of 16 rows", GDT_Byte, kRgb, {"TILED=NO", "BLOCKYSIZE=16", "COMPRESS=LZW"},
     false, PixelFormat24bppRGB},
    {"RGBA tiled, colours weighted by alpha", GDT_Byte, kRgba, {"TILED=YES", "ALPHA=YES"}, false,
     PixelFormat32bppARGB, true, false, false, 203, 157},
    {"CMYK tiled", GDT_Byte, {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
     {"TILED=YES", "PHOTOMETRIC=SEPARATED"}, false, PixelFormat32bppCMYK},
    // Uncompressed strips are read from the file without GDAL, in its band
    // order, and put in the pixel format's at the end.
    {"CMYK uncompressed strips of 5 rows", GDT_Byte,
     {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
     {"TILED=NO", "BLOCKYSIZE=5", "PHOTOMETRIC=SEPARATED"}, false, PixelFormat32bppCMYK},
    {"RGBA uncompressed strips of 7 rows, colours weighted by alpha", GDT_Byte, kRgba,
     {"TILED=NO", "BLOCKYSIZE=7", "ALPHA=YES"}, false, PixelFormat32bppARGB, true, false, false,
     203, 157},
    {"16-bit gray DEFLATE tiled", GDT_UInt16, {GCI_GrayIndex}, {"TILED=YES", "COMPRESS=DEFLATE"},
     false, PixelFormat16bppGrayScale},
    {"palette LZW strips of 8 rows", GDT_Byte, {GCI_PaletteIndex},
     {"TILED=NO", "BLOCKYSIZE=8", "COMPRESS=LZW"}, true, PixelFormat32bppARGB},
    {"two-colour drawing, G4 in strips of 5 rows", GDT_Byte, {GCI_PaletteIndex},
     {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=5"}, false, PixelFormat16bppGrayScale, false,
     true},
    // Averaged from the runs of its own decoding of the strip.
    {"two-colour drawing, G4 in one strip", GDT_Byte, {GCI_PaletteIndex},
     {"NBITS=1", "COMPRESS=CCITTFAX4", "BLOCKYSIZE=1931"}, false, PixelFormat16bppGrayScale,
     false, true},
    // Read at a reduced scale from the tiles decoded at 1/2, 1/4 or 1/8, as
    // a nearest-neighbour read samples them (2,312 x 1,928: whole edge tiles).
    {"RGB JPEG YCbCr tiled", GDT_Byte, kRgb, {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"},
     false, PixelFormat24bppRGB, false, false, false, 2312, 1928, true},
    {"gray with transparent nodata, colours weighted by alpha", GDT_Byte, {GCI_GrayIndex}, {},
     false, PixelFormat32bppARGB, true, false, false, 211, 149, false, true},
    // Averaged from the overview a nearest-neighbour read would sample.
    {"RGB tiled with overviews", GDT_Byte, kRgb,
     {"TILED=YES", "COMPRESS=DEFLATE"}, false, PixelFormat24bppRGB, false, false, true},
};

struct Request {
    uint32_t x, y, w, h, bw, bh;
};

std::vector<Request> Requests(uint32_t w, uint32_t h) {
    return {
        {0, 0, w, h, (w + 2) / 3, (h + 2) / 3},    // whole steps of 3 but for the edge
        {0, 0, w, h, w * 2 / 5 + 1, h / 3 + 2},    // steps that are not whole
        {13, 7, w - 16, h - 31, w / 2 - 3, h / 4},  // a region, odd everything
        {0, 0, w, h, w, h / 2},                    // one axis 1 : 1
        {0, 0, w, h, w / 17 + 1, h / 16 + 1},      // over 16 : 1
        {0, 0, w, h, (w + 1) / 2, (h + 1) / 2},    // halves (the averager's shortcut)
    };
}

std::string Describe(const Request& r) {
    return std::to_string(r.bw) + " x " + std::to_string(r.bh) + " from " + std::to_string(r.w) +
           " x " + std::to_string(r.h) + " at " + std::to_string(r.x) + ", " +
           std::to_string(r.y);
}

class AveragedRead : public ::testing::Test {
protected:
    void SetUp() override { vlmtest::EnsureGdal(); }

    bool Write(const Layout& layout, const std::string& path) {
        if (layout.noData) {
            if (!vlmtest::WriteGTiff(path, layout.width, layout.height, GDT_Byte, layout.bands,
                                     [](int, int x, int y) {
                                         const int u = x - 105, v = y - 74;
                                         const bool inside =
                                             std::abs(u + v / 3) < 60 && std::abs(v - u / 3) < 50;
                                         return inside ? 1 + (x * 7 + y * 3) % 254 : 0;
                                     }))
                return false;
            GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
            if (dataset == nullptr) return false;
            const bool set = dataset->GetRasterBand(1)->SetNoDataValue(0) == CE_None;
            GDALClose(dataset);
            return set;
        }
        const bool written =
            layout.drawing ? WriteDrawing(path, layout.width, layout.height, layout.options)
                           : vlmtest::WriteGTiffWithOptions(path, layout.width, layout.height,
                                                            layout.type, layout.bands,
                                                            layout.options, layout.palette);
        return written && (!layout.overviews || vlmtest::AddOverviews(path));
    }

    static ImageRendering Averaging(const Layout& layout) {
        ImageRendering rendering;
        rendering.averagedReductions = true;
        rendering.alphaWeighted = layout.alphaWeighted;
        if (layout.noData) {
            rendering.transparentNoData = true;
            rendering.grayInArgb = true;
            rendering.maskBands = {1};
        }
        return rendering;
    }

    // The exact area mean of the request, from the window read at full
    // scale (a copy of its pixels) and the reference averager.
    static std::vector<uint8_t> Reference(GDALDataset* dataset, RecursiveLock& lock,
                                          const Layout& layout, const Request& r) {
        BitmapSlot full;
        const ImageRendering rendering = Averaging(layout);
        EXPECT_TRUE(ReadRegionDirect(full, dataset, lock, r.x, r.y, r.w, r.h, r.w, r.h,
                                     layout.pixelFormat, nullptr, &rendering));
        const std::vector<uint8_t> pixels = Bytes(full);
        const size_t stride = RowStride(layout.pixelFormat, r.bw);
        if (layout.alphaWeighted)
            return vlmtest::AlphaReference(pixels, static_cast<size_t>(full.info.stride), r.w, r.h,
                                           r.bw, r.bh, stride);
        return vlmtest::Reference(LayoutOf(layout.pixelFormat), pixels,
                                  static_cast<size_t>(full.info.stride), r.w, r.h, r.bw, r.bh,
                                  stride);
    }

    vlmtest::TempDir dir;
};

TEST_F(AveragedRead, EveryPixelIsTheAreaMeanOfThePixelsUnderIt) {
    for (const Layout& layout : kLayouts) {
        if (layout.overviews || layout.reducedDecoding) continue;
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(Write(layout, path));
        GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(dataset, nullptr);
        RecursiveLock lock;
        const ImageRendering rendering = Averaging(layout);
        for (const Request& r : Requests(static_cast<uint32_t>(layout.width),
                                         static_cast<uint32_t>(layout.height))) {
            SCOPED_TRACE(Describe(r));
            BitmapSlot averaged;
            ASSERT_TRUE(ReadRegionDirect(averaged, dataset, lock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                         layout.pixelFormat, nullptr, &rendering));
            const std::vector<uint8_t> expected = Reference(dataset, lock, layout, r);
            ASSERT_EQ(averaged.info.stride,
                      static_cast<int32_t>(RowStride(layout.pixelFormat, r.bw)));
            EXPECT_TRUE(Bytes(averaged) == expected);
        }
        GDALClose(dataset);
    }
}

// GDAL's RasterIO with GRIORA_Average weighs partly covered pixels by the
// share covered and rounds halves up: for 8-bit colour channels it gives the
// same bytes, but for the halves its floating point rounds down.
TEST_F(AveragedRead, GdalsOwnAveragedReadOfColourChannelsAgrees) {
    const Layout& layout = kLayouts[0];
    const std::string path = dir.File("image.tif");
    ASSERT_TRUE(Write(layout, path));
    GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    ASSERT_NE(dataset, nullptr);
    RecursiveLock lock;
    const ImageRendering rendering = Averaging(layout);
    for (const Request& r : Requests(2317, 1931)) {
        SCOPED_TRACE(Describe(r));
        BitmapSlot averaged;
        ASSERT_TRUE(ReadRegionDirect(averaged, dataset, lock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                     layout.pixelFormat, nullptr, &rendering));
        // GDAL writes red, green, blue into bytes 2, 1, 0 of each pixel.
        std::vector<uint8_t> gdal(static_cast<size_t>(averaged.info.stride) * r.bh, 0);
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        extra.eResampleAlg = GRIORA_Average;
        int bands[3] = {1, 2, 3};
        ASSERT_EQ(dataset->RasterIO(GF_Read, static_cast<int>(r.x), static_cast<int>(r.y),
                                    static_cast<int>(r.w), static_cast<int>(r.h), gdal.data() + 2,
                                    static_cast<int>(r.bw), static_cast<int>(r.bh), GDT_Byte, 3,
                                    bands, 3, averaged.info.stride, -1, &extra),
                  CE_None);
        // GDAL sums in floating point, so a mean that is exactly a half may
        // round either way there: at most a few bytes in a million, by one.
        const std::vector<uint8_t> ours = Bytes(averaged);
        size_t differing = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_LE(std::abs(ours[i] - gdal[i]), 1) << "byte " << i;
            differing += ours[i] != gdal[i];
        }
        EXPECT_LE(differing * 100000, ours.size());
    }
    GDALClose(dataset);
}

// A JPEG read at a reduced scale averages the tiles decoded at that scale:
// exactly the area mean of the overview GDAL makes of them, and on a smooth
// photo-like image, whose reduced decoding is close to the means of 2 x 2 to
// 8 x 8 blocks, close to the exact area mean of the full-resolution pixels.
TEST_F(AveragedRead, JpegTilesDecodedAtAReducedScaleAreAveragedAsGdalDecodesThem) {
    const std::string textured = dir.File("textured.tif");
    const std::string smooth = dir.File("smooth.tif");
    const Layout& layout = *std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                         [](const Layout& l) { return l.reducedDecoding; });
    ASSERT_TRUE(Write(layout, textured));
    ASSERT_TRUE(vlmtest::WriteGTiff(
        dir.File("smooth-source.tif"), 2312, 1928, GDT_Byte, kRgb, [](int band, int x, int y) {
            return 128 + 60 * std::sin(x / (37.0 + 11 * band)) * std::cos(y / 53.0) +
                   50 * std::sin((x + 2 * y) / 171.0);
        }));
    GDALDataset* source =
        GDALDataset::Open(dir.File("smooth-source.tif").c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    ASSERT_NE(source, nullptr);
    const char* options[] = {"TILED=YES", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR", nullptr};
    GDALClose(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
        smooth.c_str(), source, FALSE, const_cast<char**>(options), nullptr, nullptr));
    GDALClose(source);
    const ImageRendering rendering = Averaging(layout);
    for (const std::string& path : {textured, smooth}) {
        SCOPED_TRACE(path);
        GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(dataset, nullptr);
        RecursiveLock lock;
        for (const Request& r : {Request{0, 0, 2312, 1928, 289, 241},
                                 Request{0, 0, 2312, 1928, 93, 78},
                                 Request{0, 0, 2312, 1928, 771, 643}}) {
            SCOPED_TRACE(Describe(r));
            SplitPlan plan;
            ASSERT_TRUE(PlanAveragedRead(dataset, lock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                         layout.pixelFormat, &rendering, 1, plan));
            ASSERT_TRUE(plan.tiles.has_value());
            BitmapSlot averaged;
            ASSERT_TRUE(ReadRegionDirect(averaged, dataset, lock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                         layout.pixelFormat, nullptr, &rendering));
            const std::vector<uint8_t> ours = Bytes(averaged);
            const size_t stride = static_cast<size_t>(averaged.info.stride);

            // GDAL's own overview, the whole of it, as blue, green, red.
            GDALRasterBand* overview =
                dataset->GetRasterBand(1)->GetOverview(plan.overview);
            ASSERT_NE(overview, nullptr);
            const uint32_t ow = static_cast<uint32_t>(overview->GetXSize());
            const uint32_t oh = static_cast<uint32_t>(overview->GetYSize());
            ASSERT_EQ(plan.window.xSize, ow);
            ASSERT_EQ(plan.window.ySize, oh);
            const size_t overviewStride = RowStride(PixelFormat24bppRGB, ow);
            std::vector<uint8_t> pixels(overviewStride * oh, 0);
            int bands[3] = {1, 2, 3};
            ASSERT_EQ(overview->GetDataset()->RasterIO(
                          GF_Read, 0, 0, static_cast<int>(ow), static_cast<int>(oh),
                          pixels.data() + 2, static_cast<int>(ow), static_cast<int>(oh), GDT_Byte,
                          3, bands, 3, static_cast<GSpacing>(overviewStride), -1, nullptr),
                      CE_None);
            EXPECT_TRUE(ours == vlmtest::Reference(LayoutOf(PixelFormat24bppRGB), pixels,
                                                   overviewStride, ow, oh, r.bw, r.bh, stride));
            if (path != smooth) continue;
            const std::vector<uint8_t> exact = Reference(dataset, lock, layout, r);
            std::vector<double> a, b;
            double difference = 0.0;
            for (uint32_t y = 0; y < r.bh; ++y) {
                for (uint32_t i = 0; i < 3 * r.bw; ++i) {
                    a.push_back(ours[y * stride + i]);
                    b.push_back(exact[y * stride + i]);
                    difference += std::abs(a.back() - b.back());
                }
            }
            EXPECT_LE(difference / static_cast<double>(a.size()), 2.0);
            EXPECT_GE(vlmtest::Correlation(a, b), 0.995);
        }
        GDALClose(dataset);
    }
}

// A helper whose reads fail: a handle of a copy of the file cut short.
GDALDataset* OpenDamagedCopy(const std::string& path, const std::string& copy) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    if (in == nullptr || out == nullptr) return nullptr;
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    std::vector<char> bytes(static_cast<size_t>(size));
    const size_t read = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    // The header and the block tables stay; most blocks are gone.
    std::fwrite(bytes.data(), 1, std::min(read, bytes.size() / 3), out);
    std::fclose(out);
    return GDALDataset::Open(copy.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
}

TEST_F(AveragedRead, SplitPartsGiveTheBytesOfTheReadInOnePiece) {
    for (const Layout& layout : kLayouts) {
        if (layout.alphaWeighted) continue;  // too small to be split
        SCOPED_TRACE(layout.name);
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(Write(layout, path));
        constexpr int kHandles = 5;
        DatasetHandles handles;
        ASSERT_EQ(handles.Open(vlmtest::Wide(path).c_str(), kHandles,
                               static_cast<uint32_t>(layout.width),
                               static_cast<uint32_t>(layout.height),
                               static_cast<int>(layout.bands.size())),
                  static_cast<size_t>(kHandles));
        RecursiveLock locks[kHandles];
        // Read in one piece (AFileInOneCompressedStripIsReadInOnePiece): one
        // strip, whether GDAL shows it as one block or as blocks of a row.
        int blockColumns = 0, blockRows = 0;
        handles.Handle(0)->GetRasterBand(1)->GetBlockSize(&blockColumns, &blockRows);
        if (blockRows >= layout.height || ReadsRowsInOrderOnly(handles.Handle(0), locks[0]))
            continue;
        const ImageRendering rendering = Averaging(layout);
        for (const Request& r : Requests(static_cast<uint32_t>(layout.width),
                                         static_cast<uint32_t>(layout.height))) {
            SCOPED_TRACE(Describe(r));
            BitmapSlot single;
            ASSERT_TRUE(ReadRegionDirect(single, handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                         r.bw, r.bh, layout.pixelFormat, nullptr, &rendering));
            const std::vector<uint8_t> expected = Bytes(single);
            for (const int count : {2, 3, 5}) {
                SCOPED_TRACE(std::to_string(count) + " handles");
                std::vector<HelperHandle> helpers;
                for (int k = 1; k < count; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
                SplitPlan plan;
                ASSERT_TRUE(PlanAveragedRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                             r.bw, r.bh, layout.pixelFormat, &rendering,
                                             static_cast<size_t>(count), plan));
                // An overview's window holds fewer pixels than are worth splitting.
                if (plan.overview < 0) {
                    EXPECT_GE(plan.parts.size(), 2u);
                }
                BitmapSlot split;
                ASSERT_TRUE(ReadRegionDirectSplit(split, handles.Handle(0), locks[0], helpers,
                                                  plan, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                                  layout.pixelFormat, &rendering));
                EXPECT_TRUE(Bytes(split) == expected);
            }
        }
    }
}

// Parts that fail on a helper are read again on the entry's own handle, in
// both modes; when that fails too, the read reports what the read in one
// piece reports.
TEST_F(AveragedRead, APartThatFailsOnAHelperIsReadAgainOnTheEntrysHandle) {
    const Layout& layout = kLayouts[0];
    const std::string path = dir.File("image.tif");
    ASSERT_TRUE(Write(layout, path));
    GDALDataset* good = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    ASSERT_NE(good, nullptr);
    GDALDataset* damaged[3] = {};
    RecursiveLock goodLock, locks[3];
    std::vector<HelperHandle> helpers;
    for (int k = 0; k < 3; ++k) {
        damaged[k] = OpenDamagedCopy(path, dir.File("damaged" + std::to_string(k) + ".tif"));
        ASSERT_NE(damaged[k], nullptr);
        helpers.push_back({damaged[k], &locks[k]});
    }
    const Request r{0, 0, 2317, 1931, 800, 667};
    for (const bool averaging : {true, false}) {
        SCOPED_TRACE(averaging ? "averaged" : "nearest");
        ImageRendering rendering = Averaging(layout);
        rendering.averagedReductions = averaging;
        SplitPlan plan;
        if (averaging) {
            ASSERT_TRUE(PlanAveragedRead(good, goodLock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                         layout.pixelFormat, &rendering, 4, plan));
        } else {
            ASSERT_TRUE(PlanSplitRead(good, goodLock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                      layout.pixelFormat, 4, plan));
        }
        BitmapSlot single, split;
        ASSERT_TRUE(ReadRegionDirect(single, good, goodLock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                     layout.pixelFormat, nullptr, &rendering));
        ASSERT_TRUE(ReadRegionDirectSplit(split, good, goodLock, helpers, plan, r.x, r.y, r.w, r.h,
                                          r.bw, r.bh, layout.pixelFormat, &rendering));
        EXPECT_TRUE(Bytes(split) == Bytes(single));

        // Every handle damaged: the outcome of the read in one piece.
        BitmapSlot damagedSingle, damagedSplit;
        bool everyBandRead = true;
        ASSERT_TRUE(ReadRegionDirect(damagedSingle, damaged[0], locks[0], r.x, r.y, r.w, r.h, r.bw,
                                     r.bh, layout.pixelFormat, nullptr, &rendering,
                                     &everyBandRead));
        EXPECT_FALSE(everyBandRead);
        const std::vector<HelperHandle> others(helpers.begin() + 1, helpers.end());
        ASSERT_TRUE(ReadRegionDirectSplit(damagedSplit, damaged[0], locks[0], others, plan, r.x,
                                          r.y, r.w, r.h, r.bw, r.bh, layout.pixelFormat,
                                          &rendering));
        EXPECT_TRUE(Bytes(damagedSplit) == Bytes(damagedSingle));
    }
    for (GDALDataset* dataset : damaged) GDALClose(dataset);
    GDALClose(good);
}

// A drawing in one CCITT strip decodes from its top for any row: it is read
// in one piece, whatever handles there are, and a read after one that ended
// at its bottom still gives GDAL's bytes.
TEST_F(AveragedRead, AFileInOneCompressedStripIsReadInOnePiece) {
    const std::string oneStrip = dir.File("one-strip.tif");
    const std::string strips = dir.File("strips.tif");
    ASSERT_TRUE(WriteDrawing(oneStrip, 2600, 3400, {"NBITS=1", "COMPRESS=CCITTFAX4",
                                                   "BLOCKYSIZE=3400"}));
    ASSERT_TRUE(WriteDrawing(strips, 2600, 3400, {"NBITS=1", "COMPRESS=CCITTFAX4",
                                                 "BLOCKYSIZE=5"}));
    {
        GDALDataset* dataset =
            GDALDataset::Open(strips.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(dataset, nullptr);
        RecursiveLock lock;
        EXPECT_FALSE(ReadsRowsInOrderOnly(dataset, lock));
        GDALClose(dataset);
    }
    constexpr int kHandles = 4;
    DatasetHandles handles;
    ASSERT_EQ(handles.Open(vlmtest::Wide(oneStrip).c_str(), kHandles, 2600, 3400, 1),
              static_cast<size_t>(kHandles));
    RecursiveLock locks[kHandles];
    EXPECT_TRUE(ReadsRowsInOrderOnly(handles.Handle(0), locks[0]));
    std::vector<HelperHandle> helpers;
    for (int k = 1; k < kHandles; ++k) helpers.push_back({handles.Handle(k), &locks[k]});
    const Layout drawing{"drawing", GDT_Byte, {GCI_PaletteIndex}, {}, false,
                         PixelFormat16bppGrayScale};
    // 0.37 of 2,600 x 3,400.
    const Request r{0, 0, 2600, 3400, 962, 1258};
    for (const bool averaging : {true, false}) {
        SCOPED_TRACE(averaging ? "averaged" : "nearest");
        ImageRendering rendering;
        rendering.averagedReductions = averaging;
        // The expected picture from a handle of its own, fresh.
        GDALDataset* fresh = GDALDataset::Open(oneStrip.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(fresh, nullptr);
        RecursiveLock freshLock;
        std::vector<uint8_t> expected;
        if (averaging) {
            expected = Reference(fresh, freshLock, drawing, r);
        } else {
            BitmapSlot single;
            ASSERT_TRUE(ReadRegionDirect(single, fresh, freshLock, r.x, r.y, r.w, r.h, r.bw, r.bh,
                                         drawing.pixelFormat, nullptr, &rendering));
            expected = Bytes(single);
        }
        GDALClose(fresh);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Every handle has read to the bottom of the strip.
            for (int k = 0; k < kHandles; ++k) {
                BitmapSlot bottom;
                bool everyBandRead = false;
                ASSERT_TRUE(ReadRegionDirect(bottom, handles.Handle(k), locks[k], 0, 3300, 2600,
                                             100, 2600, 100, drawing.pixelFormat, nullptr,
                                             nullptr, &everyBandRead));
                EXPECT_TRUE(everyBandRead);
            }
            SplitPlan plan;
            const bool planned =
                averaging ? PlanAveragedRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h,
                                             r.bw, r.bh, drawing.pixelFormat, &rendering,
                                             kHandles, plan)
                          : PlanSplitRead(handles.Handle(0), locks[0], r.x, r.y, r.w, r.h, r.bw,
                                          r.bh, drawing.pixelFormat, kHandles, plan);
            EXPECT_EQ(planned, averaging);
            EXPECT_LE(plan.parts.size(), 1u);
            BitmapSlot read;
            ASSERT_TRUE(ReadRegionDirectSplit(read, handles.Handle(0), locks[0], helpers, plan,
                                              r.x, r.y, r.w, r.h, r.bw, r.bh,
                                              drawing.pixelFormat, &rendering));
            EXPECT_TRUE(Bytes(read) == expected);
        }
    }
}

}  // namespace
}  // namespace vlm
