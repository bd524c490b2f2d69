// Band packing: byte layouts per colour interpretation and pixel format,
// colour tables, failed reads, resampling, and the 8-bit direct reads checked
// against the 32-bit sample path.
#include "extract/PackBand.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "support/TestSupport.h"

namespace {

using vlm::PixelFormat16bppGrayScale;
using vlm::PixelFormat24bppRGB;
using vlm::PixelFormat32bppARGB;
using vlm::PixelFormat32bppCMYK;

struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

struct BandFixture {
    GDALDataType type;
    GDALColorInterp interp;
    std::vector<uint32_t> values;  // row-major, width * height; empty: all 0
};

DatasetPtr MakeMem(int width, int height, const std::vector<BandFixture>& bands) {
    vlmtest::EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    // Bands are added one by one so that each gets its own data type.
    DatasetPtr ds(mem->Create("", width, height, 0, GDT_Byte, nullptr));
    for (const BandFixture& fixture : bands) {
        EXPECT_EQ(ds->AddBand(fixture.type, nullptr), CE_None);
        GDALRasterBand* band = ds->GetRasterBand(ds->GetRasterCount());
        band->SetColorInterpretation(fixture.interp);
        if (!fixture.values.empty()) {
            std::vector<uint32_t> v = fixture.values;
            EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, width, height, v.data(), width, height,
                                     GDT_UInt32, 0, 0, nullptr),
                      CE_None);
        }
    }
    return ds;
}

// A pixel buffer laid out as the library lays it out, filled with `fill`.
class Pixels {
public:
    Pixels(uint32_t pixelFormat, uint32_t width, uint32_t height, uint8_t fill = 0)
        : format_(pixelFormat), width_(width), height_(height),
          stride_(static_cast<uint32_t>(vlm::RowStride(pixelFormat, width))),
          bytes_(size_t{stride_} * height, fill) {}

    PixelBufferInfo Info() {
        return PixelBufferInfo{width_, height_, static_cast<int32_t>(stride_), format_,
                               bytes_.data(), 0};
    }
    uint8_t* Pixel(uint32_t col, uint32_t row) {
        return bytes_.data() + size_t{row} * stride_ + size_t{col} * vlm::BytesPerPixel(format_);
    }
    uint8_t At(size_t offset) const { return bytes_[offset]; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    uint32_t Stride() const { return stride_; }
    // Only the bytes of pixels, without the row tails.
    std::vector<uint8_t> PixelBytes() const {
        std::vector<uint8_t> out;
        const size_t rowBytes = size_t{width_} * vlm::BytesPerPixel(format_);
        for (uint32_t row = 0; row < height_; ++row)
            out.insert(out.end(), bytes_.begin() + size_t{row} * stride_,
                       bytes_.begin() + size_t{row} * stride_ + rowBytes);
        return out;
    }

private:
    uint32_t format_, width_, height_, stride_;
    std::vector<uint8_t> bytes_;
};

void PackAll(GDALDataset* ds, Pixels& pixels, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    vlm::RecursiveLock lock;
    const PixelBufferInfo info = pixels.Info();
    for (int i = 1; i <= ds->GetRasterCount(); ++i)
        vlm::PackBand(lock, ds->GetRasterBand(i), info, x, y, w, h, i);
}

void PackAll(GDALDataset* ds, Pixels& pixels) {
    PackAll(ds, pixels, 0, 0, static_cast<uint32_t>(ds->GetRasterXSize()),
            static_cast<uint32_t>(ds->GetRasterYSize()));
}

std::vector<uint32_t> Ramp(int count, uint32_t start, uint32_t step = 1) {
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = start + step * static_cast<uint32_t>(i);
    return v;
}

std::vector<uint32_t> RandomBytes(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (auto& s : v) s = rng() & 0xFF;
    return v;
}

// Every test runs through both ways of reading 8-bit bands.
class PackBandTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { vlm::detail::SetDirectByteReads(GetParam()); }
    void TearDown() override { vlm::detail::SetDirectByteReads(true); }
};

INSTANTIATE_TEST_SUITE_P(ReadPaths, PackBandTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DirectBytes") : std::string("Samples32");
                         });

TEST_P(PackBandTest, RgbWidthSevenLaysOutBgrWithRowTail) {
    const int w = 7, h = 2;
    auto ds = MakeMem(w, h, {{GDT_Byte, GCI_RedBand, Ramp(w * h, 1)},
                             {GDT_Byte, GCI_GreenBand, Ramp(w * h, 100)},
                             {GDT_Byte, GCI_BlueBand, Ramp(w * h, 200)}});
    Pixels px(PixelFormat24bppRGB, w, h);
    ASSERT_EQ(px.Stride(), 24u);
    PackAll(ds.get(), px);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const size_t base = size_t(row) * 24 + size_t(col) * 3;
            const uint32_t s = uint32_t(row * w + col);
            EXPECT_EQ(px.At(base + 0), 200 + s);
            EXPECT_EQ(px.At(base + 1), 100 + s);
            EXPECT_EQ(px.At(base + 2), 1 + s);
        }
        // The row tail (bytes 21 to 23) carries no image samples; it keeps the
        // zeros it had.
        for (size_t tail = 21; tail < 24; ++tail) EXPECT_EQ(px.At(size_t(row) * 24 + tail), 0);
    }
}

TEST_P(PackBandTest, UndefinedBandsActAsRedGreenBlueAndFourthIsIgnored) {
    const int w = 5, h = 3;
    auto undefinedDs = MakeMem(w, h, {{GDT_Byte, GCI_Undefined, Ramp(w * h, 1)},
                                      {GDT_Byte, GCI_Undefined, Ramp(w * h, 50)},
                                      {GDT_Byte, GCI_Undefined, Ramp(w * h, 100)},
                                      {GDT_Byte, GCI_Undefined, Ramp(w * h, 150)}});
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
        Pixels px(format, w, h);
        PackAll(undefinedDs.get(), px);
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) {
                const uint8_t* p = px.Pixel(uint32_t(col), uint32_t(row));
                const uint32_t s = uint32_t(row * w + col);
                EXPECT_EQ(p[0], 100 + s);
                EXPECT_EQ(p[1], 50 + s);
                EXPECT_EQ(p[2], 1 + s);
                if (format == PixelFormat32bppARGB) {
                    EXPECT_EQ(p[3], 0);
                }
            }
    }
}

TEST_P(PackBandTest, AlphaBandFillsByteThreeAndItsAbsenceLeavesZero) {
    const int w = 3, h = 2;
    const auto r = Ramp(w * h, 10), g = Ramp(w * h, 20), b = Ramp(w * h, 30), a = Ramp(w * h, 240);
    auto rgba = MakeMem(w, h, {{GDT_Byte, GCI_RedBand, r}, {GDT_Byte, GCI_GreenBand, g},
                               {GDT_Byte, GCI_BlueBand, b}, {GDT_Byte, GCI_AlphaBand, a}});
    auto rgb = MakeMem(w, h, {{GDT_Byte, GCI_RedBand, r}, {GDT_Byte, GCI_GreenBand, g},
                              {GDT_Byte, GCI_BlueBand, b}});
    Pixels withAlpha(PixelFormat32bppARGB, w, h), withoutAlpha(PixelFormat32bppARGB, w, h);
    PackAll(rgba.get(), withAlpha);
    PackAll(rgb.get(), withoutAlpha);
    for (size_t i = 0; i < size_t(w * h); ++i) {
        const uint8_t expected[4] = {uint8_t(b[i]), uint8_t(g[i]), uint8_t(r[i]), uint8_t(a[i])};
        EXPECT_EQ(std::memcmp(withAlpha.Bytes().data() + 4 * i, expected, 4), 0) << i;
        const uint8_t opaque[4] = {uint8_t(b[i]), uint8_t(g[i]), uint8_t(r[i]), 0};
        EXPECT_EQ(std::memcmp(withoutAlpha.Bytes().data() + 4 * i, opaque, 4), 0) << i;
    }
}

TEST_P(PackBandTest, CmykBandsLandAsBlackYellowMagentaCyan) {
    const int w = 3, h = 3;
    const auto c = Ramp(w * h, 1), m = Ramp(w * h, 60), y = Ramp(w * h, 120), k = Ramp(w * h, 180);
    auto ds = MakeMem(w, h, {{GDT_Byte, GCI_CyanBand, c}, {GDT_Byte, GCI_MagentaBand, m},
                             {GDT_Byte, GCI_YellowBand, y}, {GDT_Byte, GCI_BlackBand, k}});
    Pixels px(PixelFormat32bppCMYK, w, h);
    PackAll(ds.get(), px);
    for (size_t i = 0; i < size_t(w * h); ++i) {
        const uint8_t expected[4] = {uint8_t(k[i]), uint8_t(y[i]), uint8_t(m[i]), uint8_t(c[i])};
        EXPECT_EQ(std::memcmp(px.Bytes().data() + 4 * i, expected, 4), 0) << i;
    }
}

// One band with the constant 0x5C at a given index (lower bands write
// nothing), packed alone: which bytes of each pixel receive it.
struct DispatchCase {
    GDALColorInterp interp;
    uint32_t format;
    int index;
    std::vector<int> offsets;  // bytes of each pixel that hold 0x5C
};

TEST_P(PackBandTest, DispatchTableWritesTheRightBytes) {
    const std::vector<DispatchCase> cases = {
        {GCI_Undefined, PixelFormat24bppRGB, 1, {2}},
        {GCI_Undefined, PixelFormat24bppRGB, 2, {1}},
        {GCI_Undefined, PixelFormat24bppRGB, 3, {0}},
        {GCI_Undefined, PixelFormat24bppRGB, 4, {}},
        {GCI_Undefined, PixelFormat32bppARGB, 1, {2}},
        {GCI_Undefined, PixelFormat32bppARGB, 3, {0}},
        {GCI_Undefined, PixelFormat32bppCMYK, 1, {}},
        {GCI_Undefined, PixelFormat16bppGrayScale, 1, {}},
        {GCI_GrayIndex, PixelFormat16bppGrayScale, 1, {0, 1}},
        {GCI_GrayIndex, PixelFormat16bppGrayScale, 5, {0, 1}},
        {GCI_GrayIndex, PixelFormat24bppRGB, 1, {2}},
        {GCI_GrayIndex, PixelFormat24bppRGB, 2, {1}},
        {GCI_GrayIndex, PixelFormat24bppRGB, 3, {0}},
        {GCI_GrayIndex, PixelFormat24bppRGB, 4, {}},
        {GCI_GrayIndex, PixelFormat32bppARGB, 1, {}},
        {GCI_GrayIndex, PixelFormat32bppCMYK, 1, {}},
        {GCI_PaletteIndex, PixelFormat24bppRGB, 1, {}},
        {GCI_PaletteIndex, PixelFormat32bppCMYK, 1, {}},
        {GCI_PaletteIndex, PixelFormat32bppARGB, 1, {}},       // no colour table
        {GCI_PaletteIndex, PixelFormat16bppGrayScale, 1, {}},  // no colour table
        {GCI_RedBand, PixelFormat24bppRGB, 1, {2}},
        {GCI_RedBand, PixelFormat32bppARGB, 4, {2}},
        {GCI_RedBand, PixelFormat32bppCMYK, 1, {}},
        {GCI_RedBand, PixelFormat16bppGrayScale, 1, {}},
        {GCI_GreenBand, PixelFormat24bppRGB, 1, {1}},
        {GCI_GreenBand, PixelFormat32bppARGB, 1, {1}},
        {GCI_BlueBand, PixelFormat24bppRGB, 1, {0}},
        {GCI_BlueBand, PixelFormat32bppARGB, 1, {0}},
        {GCI_BlueBand, PixelFormat16bppGrayScale, 1, {}},
        {GCI_AlphaBand, PixelFormat32bppARGB, 2, {3}},
        {GCI_AlphaBand, PixelFormat24bppRGB, 1, {}},
        {GCI_AlphaBand, PixelFormat32bppCMYK, 1, {}},
        {GCI_CyanBand, PixelFormat32bppCMYK, 1, {3}},
        {GCI_MagentaBand, PixelFormat32bppCMYK, 1, {2}},
        {GCI_YellowBand, PixelFormat32bppCMYK, 1, {1}},
        {GCI_BlackBand, PixelFormat32bppCMYK, 1, {0}},
        {GCI_CyanBand, PixelFormat32bppARGB, 1, {}},
        {GCI_BlackBand, PixelFormat24bppRGB, 1, {}},
        {GCI_HueBand, PixelFormat24bppRGB, 1, {}},
        {GCI_SaturationBand, PixelFormat32bppARGB, 1, {}},
        {GCI_LightnessBand, PixelFormat32bppCMYK, 1, {}},
        {GCI_YCbCr_YBand, PixelFormat32bppARGB, 1, {}},
        {GCI_YCbCr_CrBand, PixelFormat24bppRGB, 1, {}},
    };
    const int w = 5, h = 2;
    for (const DispatchCase& c : cases) {
        std::vector<BandFixture> bands(size_t(c.index - 1), BandFixture{GDT_Byte, GCI_HueBand, {}});
        bands.push_back({GDT_Byte, c.interp, std::vector<uint32_t>(size_t(w * h), 0x5C)});
        auto ds = MakeMem(w, h, bands);
        Pixels px(c.format, w, h);
        vlm::RecursiveLock lock;
        vlm::PackBand(lock, ds->GetRasterBand(c.index), px.Info(), 0, 0, w, h, c.index);
        const uint32_t bpp = vlm::BytesPerPixel(c.format);
        std::vector<uint8_t> expectedPixel(bpp, 0);
        for (int off : c.offsets) expectedPixel[size_t(off)] = 0x5C;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col)
                EXPECT_EQ(std::vector<uint8_t>(px.Pixel(uint32_t(col), uint32_t(row)),
                                               px.Pixel(uint32_t(col), uint32_t(row)) + bpp),
                          expectedPixel)
                    << "interp " << c.interp << " format " << c.format << " index " << c.index;
    }
}

TEST_P(PackBandTest, SixteenBitSamplesKeepOnlyTheirLowByte) {
    const std::vector<uint32_t> values = {256, 300, 0x1234, 0xFFFF, 255, 0, 0xAB01, 0x0100};
    const int w = 4, h = 2;
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB, PixelFormat16bppGrayScale}) {
        const GDALColorInterp interp =
            format == PixelFormat16bppGrayScale ? GCI_GrayIndex : GCI_RedBand;
        auto ds = MakeMem(w, h, {{GDT_UInt16, interp, values}});
        Pixels px(format, w, h);
        PackAll(ds.get(), px);
        for (size_t i = 0; i < values.size(); ++i) {
            const uint8_t low = static_cast<uint8_t>(values[i] % 256);
            const uint8_t* p = px.Pixel(uint32_t(i % w), uint32_t(i / w));
            if (format == PixelFormat16bppGrayScale) {
                EXPECT_EQ(p[0] | (p[1] << 8), low * 257) << values[i];
            } else {
                EXPECT_EQ(p[2], low) << values[i];
                EXPECT_EQ(p[0] | p[1], 0);
            }
        }
    }
    // The worked example: 256 is 0 in colour buffers and 0x0000 as gray.
    auto ds = MakeMem(1, 1, {{GDT_UInt16, GCI_GrayIndex, {256}}});
    Pixels gray(PixelFormat16bppGrayScale, 1, 1, 0xEE);
    PackAll(ds.get(), gray);
    EXPECT_EQ(gray.At(0), 0);
    EXPECT_EQ(gray.At(1), 0);
}

void SetTable(GDALRasterBand* band, GDALPaletteInterp interp,
              const std::vector<GDALColorEntry>& entries) {
    GDALColorTable table(interp);
    for (size_t i = 0; i < entries.size(); ++i) table.SetColorEntry(int(i), &entries[i]);
    ASSERT_EQ(band->SetColorTable(&table), CE_None);
}

TEST_P(PackBandTest, PaletteIntoArgbUsesTheTableAndEntryZeroBeyondIt) {
    std::vector<GDALColorEntry> entries(256);
    for (short i = 0; i < 256; ++i)
        entries[size_t(i)] = GDALColorEntry{i, short(255 - i), short(i / 2), 200};
    entries[5] = GDALColorEntry{255, 0, 0, 255};
    // A 16-bit band can hold the index 256, one past the last entry.
    const std::vector<uint32_t> indices = {5, 0, 17, 255, 256, 40000};
    auto ds = MakeMem(3, 2, {{GDT_UInt16, GCI_PaletteIndex, indices}});
    SetTable(ds->GetRasterBand(1), GPI_RGB, entries);
    Pixels px(PixelFormat32bppARGB, 3, 2);
    PackAll(ds.get(), px);
    const uint8_t red[4] = {0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(px.Bytes().data(), red, 4), 0);
    for (size_t i = 0; i < indices.size(); ++i) {
        const GDALColorEntry& e = entries[indices[i] < 256 ? indices[i] : 0];
        const uint8_t expected[4] = {uint8_t(e.c3), uint8_t(e.c2), uint8_t(e.c1), uint8_t(e.c4)};
        EXPECT_EQ(std::memcmp(px.Bytes().data() + 4 * i, expected, 4), 0) << indices[i];
    }
}

TEST_P(PackBandTest, ShortPaletteDrawsIndicesAtOrBeyondTheCountWithEntryZero) {
    const std::vector<GDALColorEntry> entries = {
        {9, 8, 7, 6}, {1, 2, 3, 4}, {100, 110, 120, 130}, {250, 251, 252, 253}};
    const std::vector<uint32_t> indices = {0, 1, 2, 3, 4, 200};
    for (uint32_t format : {PixelFormat32bppARGB, PixelFormat16bppGrayScale}) {
        auto ds = MakeMem(6, 1, {{GDT_Byte, GCI_PaletteIndex, indices}});
        SetTable(ds->GetRasterBand(1), GPI_RGB, entries);
        Pixels px(format, 6, 1);
        PackAll(ds.get(), px);
        for (size_t i = 0; i < indices.size(); ++i) {
            const GDALColorEntry& e = entries[indices[i] < 4 ? indices[i] : 0];
            const uint8_t* p = px.Pixel(uint32_t(i), 0);
            if (format == PixelFormat32bppARGB) {
                EXPECT_EQ(p[0], e.c3);
                EXPECT_EQ(p[1], e.c2);
                EXPECT_EQ(p[2], e.c1);
                EXPECT_EQ(p[3], e.c4);
            } else {
                // Only the first component counts, shifted into the high byte.
                EXPECT_EQ(p[0], 0);
                EXPECT_EQ(p[1], e.c1);
            }
        }
    }
}

TEST_P(PackBandTest, GrayPaletteIntoGrayUsesTheGrayValues) {
    // Components 2 to 4 of a gray table mean nothing; only the first counts.
    const std::vector<GDALColorEntry> entries = {{10, 7, 7, 7}, {128, 0, 0, 0}, {255, 1, 2, 3}};
    const std::vector<uint32_t> indices = {0, 1, 2, 3};
    for (GDALColorInterp interp : {GCI_PaletteIndex, GCI_GrayIndex}) {
        auto ds = MakeMem(4, 1, {{GDT_Byte, interp, indices}});
        SetTable(ds->GetRasterBand(1), GPI_Gray, entries);
        GDALColorEntry probe{};
        // GDAL refuses to give entries of a gray table as RGB.
        ASSERT_FALSE(ds->GetRasterBand(1)->GetColorTable()->GetColorEntryAsRGB(0, &probe));
        Pixels px(PixelFormat16bppGrayScale, 4, 1, 0xEE);
        PackAll(ds.get(), px);
        const uint16_t expected[4] = {0x0A00, 0x8000, 0xFF00, 0x0A00};
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* p = px.Pixel(i, 0);
            EXPECT_EQ(p[0] | (p[1] << 8), expected[i]) << "interp " << interp << " index " << i;
        }
    }
}

TEST_P(PackBandTest, EmptyOrMissingColourTableSkipsTheBand) {
    for (uint32_t format : {PixelFormat32bppARGB, PixelFormat16bppGrayScale}) {
        for (bool withEmptyTable : {true, false}) {
            auto ds = MakeMem(3, 2, {{GDT_Byte, GCI_PaletteIndex, Ramp(6, 0)}});
            if (withEmptyTable) {
                SetTable(ds->GetRasterBand(1), GPI_RGB, {});
                const GDALColorTable* table = ds->GetRasterBand(1)->GetColorTable();
                ASSERT_NE(table, nullptr);
                ASSERT_EQ(table->GetColorEntryCount(), 0);
            }
            Pixels px(format, 3, 2, 0x77);
            const std::vector<uint8_t> before = px.Bytes();
            PackAll(ds.get(), px);
            EXPECT_EQ(px.Bytes(), before) << "format " << format << " empty " << withEmptyTable;
        }
    }
}

TEST_P(PackBandTest, WindowOutsideTheRasterLeavesTheBufferAsItWas) {
    auto ds = MakeMem(4, 4, {{GDT_Byte, GCI_RedBand, Ramp(16, 1)}});
    // Other channels carry content; the red channel holds the zeros that a
    // fresh buffer has.
    Pixels px(PixelFormat24bppRGB, 2, 2, 0x33);
    for (uint32_t i = 0; i < 4; ++i) px.Pixel(i % 2, i / 2)[2] = 0;
    const std::vector<uint8_t> before = px.Bytes();
    PackAll(ds.get(), px, 3, 3, 2, 2);
    EXPECT_EQ(px.Bytes(), before);
}

// A GTiff written band after band in strips, its end cut off: band 3's last
// strips are gone, so reading band 3 fails after some strips succeeded.
std::string TruncatedBandInterleavedTiff(const vlmtest::TempDir& dir, int w, int h,
                                         const std::vector<std::vector<uint32_t>>& values) {
    vlmtest::EnsureGdal();
    const std::string path = dir.File("cut.tif");
    {
        const char* options[] = {"INTERLEAVE=BAND", "BLOCKYSIZE=4", nullptr};
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        DatasetPtr ds(gtiff->Create(path.c_str(), w, h, 3, GDT_Byte, const_cast<char**>(options)));
        const GDALColorInterp interps[3] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
        for (int b = 0; b < 3; ++b) {
            std::vector<uint32_t> v = values[size_t(b)];
            GDALRasterBand* band = ds->GetRasterBand(b + 1);
            band->SetColorInterpretation(interps[b]);
            EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_UInt32, 0, 0,
                                     nullptr),
                      CE_None);
        }
    }
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - uintmax_t(w) * uintmax_t(h) / 2);
    return path;
}

TEST_P(PackBandTest, FailedReadLeavesItsChannelZeroAndOtherBandsPacked) {
    vlmtest::TempDir dir;
    const int w = 16, h = 16;
    const std::vector<std::vector<uint32_t>> values = {RandomBytes(w * h, 1) , RandomBytes(w * h, 2),
                                                       RandomBytes(w * h, 3)};
    const std::string path = TruncatedBandInterleavedTiff(dir, w, h, values);
    DatasetPtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    std::vector<uint8_t> probe(size_t(w * h));
    ASSERT_NE(ds->GetRasterBand(3)->RasterIO(GF_Read, 0, 0, w, h, probe.data(), w, h, GDT_Byte, 0,
                                             0, nullptr),
              CE_None);
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
        Pixels px(format, w, h);
        PackAll(ds.get(), px);
        for (int i = 0; i < w * h; ++i) {
            const uint8_t* p = px.Pixel(uint32_t(i % w), uint32_t(i / w));
            ASSERT_EQ(p[0], 0) << i;  // blue: band 3, whose read failed
            ASSERT_EQ(p[1], values[1][size_t(i)]) << i;
            ASSERT_EQ(p[2], values[0][size_t(i)]) << i;
        }
    }
}

std::string WriteGtiff(const std::string& path, int w, int h, const std::vector<uint32_t>& values) {
    vlmtest::EnsureGdal();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    DatasetPtr ds(gtiff->Create(path.c_str(), w, h, 1, GDT_Byte, nullptr));
    std::vector<uint32_t> v = values;
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_UInt32, 0,
                                             0, nullptr),
              CE_None);
    return path;
}

std::string VrtBand(const char* interp, const char* source) {
    return std::string("<VRTRasterBand dataType=\"Byte\"><ColorInterp>") + interp +
           "</ColorInterp><SimpleSource><SourceFilename relativeToVRT=\"1\">" + source +
           "</SourceFilename><SourceBand>1</SourceBand><SourceProperties RasterXSize=\"6\" "
           "RasterYSize=\"4\" DataType=\"Byte\" BlockXSize=\"6\" BlockYSize=\"4\"/>"
           "</SimpleSource></VRTRasterBand>";
}

TEST_P(PackBandTest, BandWithMissingSourceFileKeepsWhatTheChannelHad) {
    vlmtest::TempDir dir;
    vlmtest::EnsureGdal();
    const int w = 6, h = 4;
    const auto first = RandomBytes(w * h, 7), second = RandomBytes(w * h, 8);
    WriteGtiff(dir.File("first.tif"), w, h, first);
    WriteGtiff(dir.File("second.tif"), w, h, second);
    // Band 2 (green) has no file; band 4 writes red again from a missing file,
    // so red must keep band 1's samples.
    const std::string vrt = "<VRTDataset rasterXSize=\"6\" rasterYSize=\"4\">" +
                            VrtBand("Red", "first.tif") + VrtBand("Green", "missing.tif") +
                            VrtBand("Blue", "second.tif") + VrtBand("Red", "missing.tif") +
                            "</VRTDataset>";
    const std::string path = dir.File("bands.vrt");
    std::ofstream(path) << vrt;
    DatasetPtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    ASSERT_EQ(ds->GetRasterCount(), 4);
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
        Pixels px(format, w, h);
        PackAll(ds.get(), px);
        for (int i = 0; i < w * h; ++i) {
            const uint8_t* p = px.Pixel(uint32_t(i % w), uint32_t(i / w));
            EXPECT_EQ(p[0], second[size_t(i)]) << i;
            EXPECT_EQ(p[1], 0) << i;
            EXPECT_EQ(p[2], first[size_t(i)]) << i;
        }
    }
}

// GDAL's own read of the window at the buffer size, low bytes kept.
std::vector<uint8_t> GdalSamples(GDALRasterBand* band, int x, int y, int w, int h, int bw, int bh) {
    std::vector<uint32_t> s(size_t(bw) * size_t(bh));
    EXPECT_EQ(band->RasterIO(GF_Read, x, y, w, h, s.data(), bw, bh, GDT_UInt32, 0, 0, nullptr),
              CE_None);
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST_P(PackBandTest, ResamplingGivesGdalsOwnSamplesAtTheBufferSize) {
    const int W = 13, H = 11;
    struct Window { int x, y, w, h, bw, bh; };
    const Window windows[] = {{2, 1, 9, 8, 4, 3}, {0, 0, 13, 11, 5, 7}, {2, 1, 9, 8, 9, 8},
                              {4, 4, 7, 5, 1, 1}, {0, 0, 13, 11, 7, 2}};
    for (GDALDataType type : {GDT_Byte, GDT_UInt16}) {
        auto ds = MakeMem(W, H, {{type, GCI_RedBand, RandomBytes(W * H, 11)},
                                 {type, GCI_GreenBand, RandomBytes(W * H, 12)},
                                 {type, GCI_BlueBand, RandomBytes(W * H, 13)}});
        for (const Window& win : windows) {
            for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
                Pixels px(format, uint32_t(win.bw), uint32_t(win.bh));
                PackAll(ds.get(), px, uint32_t(win.x), uint32_t(win.y), uint32_t(win.w),
                        uint32_t(win.h));
                const auto r = GdalSamples(ds->GetRasterBand(1), win.x, win.y, win.w, win.h, win.bw, win.bh);
                const auto g = GdalSamples(ds->GetRasterBand(2), win.x, win.y, win.w, win.h, win.bw, win.bh);
                const auto b = GdalSamples(ds->GetRasterBand(3), win.x, win.y, win.w, win.h, win.bw, win.bh);
                for (int i = 0; i < win.bw * win.bh; ++i) {
                    const uint8_t* p = px.Pixel(uint32_t(i % win.bw), uint32_t(i / win.bw));
                    EXPECT_EQ(p[0], b[size_t(i)]);
                    EXPECT_EQ(p[1], g[size_t(i)]);
                    EXPECT_EQ(p[2], r[size_t(i)]);
                }
            }
        }
    }
}

TEST_P(PackBandTest, LockIsFreeAgainAfterEveryBand) {
    auto ds = MakeMem(4, 4, {{GDT_Byte, GCI_RedBand, Ramp(16, 1)}});
    Pixels px(PixelFormat32bppARGB, 4, 4);
    vlm::RecursiveLock lock;
    const PixelBufferInfo info = px.Info();
    vlm::PackBand(lock, ds->GetRasterBand(1), info, 0, 0, 4, 4, 1);  // read succeeds
    vlm::PackBand(lock, ds->GetRasterBand(1), info, 3, 3, 4, 4, 1);  // read fails
    bool taken = false;
    std::thread other([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST_P(PackBandTest, UnusableBufferDescriptionsWriteNothing) {
    auto ds = MakeMem(4, 2, {{GDT_Byte, GCI_RedBand, Ramp(8, 1)}});
    vlm::RecursiveLock lock;
    std::vector<uint8_t> memory(64, 0x44);
    const PixelBufferInfo infos[] = {
        {4, 2, 16, PixelFormat32bppARGB, nullptr, 0},         // no buffer
        {0, 2, 16, PixelFormat32bppARGB, memory.data(), 0},   // no width
        {4, 0, 16, PixelFormat32bppARGB, memory.data(), 0},   // no height
        {4, 2, 12, PixelFormat32bppARGB, memory.data(), 0},   // rows shorter than a row of pixels
        {4, 2, -16, PixelFormat32bppARGB, memory.data(), 0},  // negative stride
    };
    for (const PixelBufferInfo& info : infos) {
        vlm::PackBand(lock, ds->GetRasterBand(1), info, 0, 0, 4, 2, 1);
        EXPECT_EQ(memory, std::vector<uint8_t>(64, 0x44));
    }
    vlm::PackBand(lock, nullptr, PixelBufferInfo{4, 2, 16, PixelFormat32bppARGB, memory.data(), 0},
                  0, 0, 4, 2, 1);
    EXPECT_EQ(memory, std::vector<uint8_t>(64, 0x44));
}

// The direct 8-bit reads must give the very pixel bytes of the 32-bit sample
// path for every layout they serve. Only pixel bytes are compared: the row
// tails carry no image content and are not part of the contract.
TEST(PackBandPaths, DirectByteReadsEqualTheSamplePathForEveryLayout) {
    struct Layout {
        const char* name;
        std::vector<GDALColorInterp> interps;
        uint32_t format;
    };
    const std::vector<Layout> layouts = {
        {"RGB into 24bpp", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, PixelFormat24bppRGB},
        {"BGR order into 24bpp", {GCI_BlueBand, GCI_GreenBand, GCI_RedBand}, PixelFormat24bppRGB},
        {"RGB into ARGB", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, PixelFormat32bppARGB},
        {"RGBA into ARGB", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         PixelFormat32bppARGB},
        {"RGBA into 24bpp", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         PixelFormat24bppRGB},
        {"CMYK", {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand}, PixelFormat32bppCMYK},
        {"CMYK and alpha", {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand, GCI_AlphaBand},
         PixelFormat32bppCMYK},
        {"four undefined into 24bpp", {GCI_Undefined, GCI_Undefined, GCI_Undefined, GCI_Undefined},
         PixelFormat24bppRGB},
        {"three undefined into ARGB", {GCI_Undefined, GCI_Undefined, GCI_Undefined}, PixelFormat32bppARGB},
        {"gray into 24bpp", {GCI_GrayIndex, GCI_GrayIndex, GCI_GrayIndex, GCI_GrayIndex},
         PixelFormat24bppRGB},
        {"gray and alpha into 24bpp", {GCI_GrayIndex, GCI_AlphaBand}, PixelFormat24bppRGB},
        {"two red bands", {GCI_RedBand, GCI_RedBand, GCI_BlueBand}, PixelFormat24bppRGB},
    };
    struct Window { uint32_t x, y, w, h, bw, bh; };
    const int W = 23, H = 17;
    const Window windows[] = {{0, 0, 23, 17, 23, 17}, {0, 0, 23, 17, 7, 5},  {3, 2, 15, 11, 5, 4},
                              {1, 1, 21, 15, 21, 15}, {5, 3, 9, 9, 1, 1},   {0, 0, 23, 17, 10, 17},
                              {2, 0, 19, 17, 13, 6}};
    uint32_t seed = 100;
    for (const Layout& layout : layouts) {
        std::vector<BandFixture> bands;
        for (GDALColorInterp interp : layout.interps)
            bands.push_back({GDT_Byte, interp, RandomBytes(W * H, seed++)});
        auto ds = MakeMem(W, H, bands);
        for (const Window& win : windows) {
            Pixels direct(layout.format, win.bw, win.bh), samples(layout.format, win.bw, win.bh);
            vlm::detail::SetDirectByteReads(true);
            PackAll(ds.get(), direct, win.x, win.y, win.w, win.h);
            vlm::detail::SetDirectByteReads(false);
            PackAll(ds.get(), samples, win.x, win.y, win.w, win.h);
            vlm::detail::SetDirectByteReads(true);
            EXPECT_EQ(direct.PixelBytes(), samples.PixelBytes())
                << layout.name << " window " << win.x << "," << win.y << " " << win.w << "x"
                << win.h << " -> " << win.bw << "x" << win.bh;
        }
    }
}

}  // namespace
