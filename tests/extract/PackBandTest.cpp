// Band packing: byte layouts per colour interpretation and pixel format,
// colour tables, failed reads, resampling, and the 8-bit direct reads checked
// against the 32-bit sample path.
#include "extract/PackBand.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "raster/OpenRasterDataset.h"
#include "raster/Rendering.h"
#include "support/TestSupport.h"

namespace {

using vlm::PixelFormat16bppGrayScale;
using vlm::PixelFormat24bppRGB;
using vlm::PixelFormat32bppARGB;
using vlm::PixelFormat32bppCMYK;

using DatasetPtr = vlm::detail::ScopedDataset;

// Samples are held as 32-bit values whatever the band's type, and GDAL converts them when MakeMem
// writes them. It clamps values that do not fit, so samples for a GDT_Byte band must stay within 0
// to 255 to arrive unchanged.
struct BandFixture {
    GDALDataType type;
    GDALColorInterp interp;
    std::vector<uint32_t> values;  // row-major, width * height; empty: all 0
};

// Builds an in-memory dataset that starts with no bands and gains one per fixture, in order, so
// fixture 0 becomes GDAL band 1. The checks are EXPECT rather than ASSERT because an ASSERT can
// only return from a function without a result.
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
            // RasterIO takes a pointer to non-const memory even when it writes to the band, so a
            // copy of the const fixture is handed over.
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

    // The description points into bytes_ and copies nothing: what the packing writes through it
    // shows up in Pixel, At and Bytes. It must not outlive this object.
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
        // Joins the rows with their padding cut off. For 7 pixels at 24 bits, 21 of each 24 bytes
        // are kept, so two buffers that differ only in their row tails compare equal.
        std::vector<uint8_t> out;
        const size_t rowBytes = size_t{width_} * vlm::BytesPerPixel(format_);
        for (uint32_t row = 0; row < height_; ++row)
            out.insert(out.end(), bytes_.begin() + size_t{row} * stride_,
                       bytes_.begin() + size_t{row} * stride_ + rowBytes);
        return out;
    }

private:
    // The order of these members matters: they are initialised as declared, the stride is computed
    // from the format and width, and bytes_ below is sized from the finished stride and height.
    uint32_t format_, width_, height_, stride_;
    std::vector<uint8_t> bytes_;
};

// Packs the bands in ascending order into one buffer, so when two bands share a channel the later
// successful one decides its content. The window is in source pixels while the target size comes
// from the buffer, which means a window of another size is resampled. The band number is also
// passed as the index that undefined and gray bands are placed by.
void PackAll(GDALDataset* ds, Pixels& pixels, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    vlm::RecursiveLock lock;
    const PixelBufferInfo info = pixels.Info();
    for (int i = 1; i <= ds->GetRasterCount(); ++i)
        vlm::PackBand(lock, ds->GetRasterBand(i), info, x, y, w, h, i);
}

// Covers the whole raster whatever size the buffer has; a smaller buffer gets a reduced picture.
void PackAll(GDALDataset* ds, Pixels& pixels) {
    PackAll(ds, pixels, 0, 0, static_cast<uint32_t>(ds->GetRasterXSize()),
            static_cast<uint32_t>(ds->GetRasterYSize()));
}

// Ramp(14, 200) gives 200 to 213. Different starts per band make a swapped channel visible, and
// the ramps written to 8-bit bands here end below 256, so nothing is clamped.
std::vector<uint32_t> Ramp(int count, uint32_t start, uint32_t step = 1) {
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = start + step * static_cast<uint32_t>(i);
    return v;
}

// The generator is seeded explicitly and its low eight bits are kept, so the same seed gives the
// same samples in each run, all of which fit an 8-bit band.
std::vector<uint32_t> RandomBytes(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (auto& s : v) s = rng() & 0xFF;
    return v;
}

// Every test runs through both ways of reading 8-bit bands.
class PackBandTest : public ::testing::TestWithParam<bool> {
protected:
    // The switch lives outside the fixture and outlasts a single test, so it is set before each
    // test and put back to direct reads afterwards. Tests further down that never set it would
    // otherwise depend on which parameter ran last.
    void SetUp() override { vlm::detail::SetDirectByteReads(GetParam()); }
    void TearDown() override { vlm::detail::SetDirectByteReads(true); }
};

INSTANTIATE_TEST_SUITE_P(ReadPaths, PackBandTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DirectBytes") : std::string("Samples32");
                         });

// Seven pixels of three bytes take 21 bytes, which the stride rounds up to 24, so this width
// exposes code that steps from row to row by pixel bytes alone. At row 1, column 2 the sample
// number is 9 and the pixel starts at byte 30, where 209, 109 and 10 are expected.
TEST_P(PackBandTest, RgbWidthSevenLaysOutBgrWithRowTail) {
    const int w = 7, h = 2;
    auto ds = MakeMem(w, h, {{GDT_Byte, GCI_RedBand, Ramp(w * h, 1)},
                             {GDT_Byte, GCI_GreenBand, Ramp(w * h, 100)},
                             {GDT_Byte, GCI_BlueBand, Ramp(w * h, 200)}});
    Pixels px(PixelFormat24bppRGB, w, h);
    // The offsets below are written with a literal 24, so another stride has to stop the test here
    // rather than produce misleading mismatches.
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

// Bands without an interpretation are placed by their number: 1 goes to red, 2 to green and 3 to
// blue. The first pixel therefore reads 100, 50, 1 in memory. Band 4 is not taken for alpha, so
// the fourth ARGB byte keeps the zero it started with.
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

// Packing bands never invents an alpha value: without an alpha band the fourth byte stays at the
// buffer's initial 0, not 255. Making such pixels opaque is left to someone other than PackBand.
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
        // Samples are indexed as one run over both rows. The offset 4 * i matches that because
        // three pixels of four bytes fill 12 bytes and leave no row tail.
        const uint8_t expected[4] = {uint8_t(b[i]), uint8_t(g[i]), uint8_t(r[i]), uint8_t(a[i])};
        EXPECT_EQ(std::memcmp(withAlpha.Bytes().data() + 4 * i, expected, 4), 0) << i;
        const uint8_t opaque[4] = {uint8_t(b[i]), uint8_t(g[i]), uint8_t(r[i]), 0};
        EXPECT_EQ(std::memcmp(withoutAlpha.Bytes().data() + 4 * i, opaque, 4), 0) << i;
    }
}

// The byte order is the reverse of the band order. The first pixel has cyan 1, magenta 60, yellow
// 120 and black 180, and must be stored as 180, 120, 60, 1.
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
    // An empty list means that the band must be ignored in that format and the pixel stays all
    // zero.
    std::vector<int> offsets;  // bytes of each pixel that hold 0x5C
};

// Two rules show in the table. Undefined and gray bands in 24 bits go by index, to byte 3 - index,
// so index 4 has no place. Named colours go by interpretation and disregard the index: red lands
// in byte 2 even as band 4. A gray band fills both bytes of a 16-bit gray pixel at index 1 and at
// index 5 alike.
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
        // Filler bands give the tested band its real number in the dataset, so the index passed to
        // PackBand and the band agree. For index 4, three hue bands come first; they are never
        // packed.
        std::vector<BandFixture> bands(size_t(c.index - 1), BandFixture{GDT_Byte, GCI_HueBand, {}});
        bands.push_back({GDT_Byte, c.interp, std::vector<uint32_t>(size_t(w * h), 0x5C)});
        auto ds = MakeMem(w, h, bands);
        Pixels px(c.format, w, h);
        vlm::RecursiveLock lock;
        vlm::PackBand(lock, ds->GetRasterBand(c.index), px.Info(), 0, 0, w, h, c.index);
        const uint32_t bpp = vlm::BytesPerPixel(c.format);
        // The expected pixel starts as zeros and gains 0x5C only at the listed offsets, so the
        // comparison also catches a write to a byte that should have been left alone.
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

// Narrowing must wrap and not clamp: 300 becomes 44, and 0x1234 becomes 0x34. GDAL would turn 300
// into 255 if it were asked for bytes, so 16-bit bands have to be read as wider samples even while
// direct byte reads are on. In gray the low byte is repeated, so 44 becomes 44 * 257 = 11308, or
// 0x2C2C.
TEST_P(PackBandTest, SixteenBitSamplesKeepOnlyTheirLowByte) {
    const std::vector<uint32_t> values = {256, 300, 0x1234, 0xFFFF, 255, 0, 0xAB01, 0x0100};
    const int w = 4, h = 2;
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB, PixelFormat16bppGrayScale}) {
        // A red band is ignored by the 16-bit gray format, so that format is tested with a gray
        // band.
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
    // The fill of 0xEE tells a written zero from an untouched byte; in a zeroed buffer this check
    // would pass even if nothing had been packed.
    Pixels gray(PixelFormat16bppGrayScale, 1, 1, 0xEE);
    PackAll(ds.get(), gray);
    EXPECT_EQ(gray.At(0), 0);
    EXPECT_EQ(gray.At(1), 0);
}

// Entries take the indices 0, 1, 2 and so on, and an empty list gives a table with no entries. The
// table is a local variable, so the band has to keep its own copy. A failed ASSERT leaves only
// this helper; the calling test runs on.
void SetTable(GDALRasterBand* band, GDALPaletteInterp interp,
              const std::vector<GDALColorEntry>& entries) {
    GDALColorTable table(interp);
    for (size_t i = 0; i < entries.size(); ++i) table.SetColorEntry(int(i), &entries[i]);
    ASSERT_EQ(band->SetColorTable(&table), CE_None);
}

// Entry 17 is {17, 238, 8, 200} and must be stored as 8, 238, 17, 200, the blue component first.
// Indices 256 and 40000 lie past the last of the 256 entries and are drawn as entry 0, which gives
// 0, 255, 0, 200. They must be neither wrapped to eight bits nor used to read beyond the table.
TEST_P(PackBandTest, PaletteIntoArgbUsesTheTableAndEntryZeroBeyondIt) {
    std::vector<GDALColorEntry> entries(256);
    for (short i = 0; i < 256; ++i)
        entries[size_t(i)] = GDALColorEntry{i, short(255 - i), short(i / 2), 200};
    // An entry unlike its neighbours fixes the channel order without the formula above: pure
    // opaque red has to come out as 00 00 FF FF.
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

// With four entries, index 3 is the last valid one and index 4 the first beyond the end, so the
// two sides of the limit are both drawn. In ARGB, indices 4 and 200 become 7, 8, 9, 6, the bytes
// of entry 0.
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
            // In gray, entry 2 with first component 100 gives the bytes 0 and 100, the value
            // 0x6400. This differs from plain gray samples, whose byte is repeated in both halves,
            // so the two paths must not be merged without keeping that difference.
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
    // A gray band that carries a colour table is drawn through the table as well, so both
    // interpretations must give the same pixels.
    for (GDALColorInterp interp : {GCI_PaletteIndex, GCI_GrayIndex}) {
        auto ds = MakeMem(4, 1, {{GDT_Byte, interp, indices}});
        SetTable(ds->GetRasterBand(1), GPI_Gray, entries);
        GDALColorEntry probe{};
        // GDAL refuses to give entries of a gray table as RGB.
        ASSERT_FALSE(ds->GetRasterBand(1)->GetColorTable()->GetColorEntryAsRGB(0, &probe));
        Pixels px(PixelFormat16bppGrayScale, 4, 1, 0xEE);
        PackAll(ds.get(), px);
        // Each value is the first component shifted by eight bits: 10 gives 0x0A00, 128 gives
        // 0x8000 and 255 gives 0xFF00. Index 3 is one past the three entries and falls back to
        // entry 0, hence the second 0x0A00.
        const uint16_t expected[4] = {0x0A00, 0x8000, 0xFF00, 0x0A00};
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* p = px.Pixel(i, 0);
            EXPECT_EQ(p[0] | (p[1] << 8), expected[i]) << "interp " << interp << " index " << i;
        }
    }
}

// Entry 0 is the fallback for indices out of range, but an empty table has no entry 0. The band
// must then be skipped as a whole, just as when there is no table.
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
            // Bytes of 0x77 reveal any write, even one of zeros, when the buffer is compared with
            // its earlier copy.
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
    // The window reaches from 3 to 5 in both directions on a 4 x 4 raster, so GDAL refuses the
    // read. Nothing is returned to the caller, and the unchanged buffer is the whole effect: the
    // window is not trimmed to the one pixel that does exist.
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
        // Band interleaving stores band 3's strips after those of the other two, so a cut at the
        // end damages that band alone. With pixels interleaved, the same cut would take samples
        // from all three.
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
    // The inner block has closed the dataset by now, so the strips are written out and the size
    // measured is the final one.
    const auto size = std::filesystem::file_size(path);
    // For 16 x 16 samples each band has four strips of 64 bytes. The cut removes 128 bytes, which
    // is two strips, and leaves the first two strips of band 3 readable.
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
    // This read proves that the cut really makes band 3 fail. If GDAL accepted the file, the zeros
    // expected below would rest on nothing.
    std::vector<uint8_t> probe(size_t(w * h));
    ASSERT_NE(ds->GetRasterBand(3)->RasterIO(GF_Read, 0, 0, w, h, probe.data(), w, h, GDT_Byte, 0,
                                             0, nullptr),
              CE_None);
    for (uint32_t format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
        Pixels px(format, w, h);
        // The first eight rows of band 3 can still be decoded, so a nonzero blue byte there would
        // mean that samples of a failed read had been packed. The failure must also not stop the
        // other bands from being drawn.
        PackAll(ds.get(), px);
        for (int i = 0; i < w * h; ++i) {
            const uint8_t* p = px.Pixel(uint32_t(i % w), uint32_t(i / w));
            ASSERT_EQ(p[0], 0) << i;  // blue: band 3, whose read failed
            ASSERT_EQ(p[1], values[1][size_t(i)]) << i;
            ASSERT_EQ(p[2], values[0][size_t(i)]) << i;
        }
    }
}

// The dataset is closed when the function returns, so the file is complete before a VRT refers to
// it.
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

// The source properties describe the file, which lets GDAL open the VRT without opening its
// sources; a missing file then shows up as a failed read and not as a failed open. The size of 6 x
// 4 is written into the text and must match the rasters of the test that uses it. The source name
// is resolved from the VRT's own folder.
std::string VrtBand(const char* interp, const char* source) {
    return std::string("<VRTRasterBand dataType=\"Byte\"><ColorInterp>") + interp +
           "</ColorInterp><SimpleSource><SourceFilename relativeToVRT=\"1\">" + source +
           "</SourceFilename><SourceBand>1</SourceBand><SourceProperties RasterXSize=\"6\" "
           "RasterYSize=\"4\" DataType=\"Byte\" BlockXSize=\"6\" BlockYSize=\"4\"/>"
           "</SimpleSource></VRTRasterBand>";
}

// Green stays 0 because that is what the fresh buffer held, while red keeps the samples of band 1
// although band 4 aims at the same channel later. A failed read must therefore not clear its
// channel: that would give the right green and wipe out red.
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
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before GDAL opens it.
    std::ofstream(path) << vrt;
    DatasetPtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    // All four bands must be there, the two without files included; otherwise the failing reads
    // would never be tried.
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
    // Building bytes from the 32-bit samples keeps the low eight bits of each, as the packing
    // does. The test that calls this uses values up to 255, so nothing is lost.
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Which source pixels a reduced picture uses is GDAL's choice, so the expectation is asked from
// GDAL with the same window and size, not computed here. Code that picked its own source pixels
// would drift from this at ratios such as 9 to 4.
TEST_P(PackBandTest, ResamplingGivesGdalsOwnSamplesAtTheBufferSize) {
    const int W = 13, H = 11;
    struct Window { int x, y, w, h, bw, bh; };
    // The windows cover ratios that are not whole, a copy at full size from an offset, a reduction
    // to a single pixel, and one where width and height shrink by very different factors, 13 to 7
    // and 11 to 2.
    const Window windows[] = {{2, 1, 9, 8, 4, 3}, {0, 0, 13, 11, 5, 7}, {2, 1, 9, 8, 9, 8},
                              {4, 4, 7, 5, 1, 1}, {0, 0, 13, 11, 7, 2}};
    // The 16-bit bands hold the same range of values as the 8-bit ones, so the result must not
    // depend on the type, although the two may be read in different ways.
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
    // Columns 3 to 7 do not exist in a raster 4 wide, so this call leaves through the failure
    // path, which has to give the lock back as well.
    vlm::PackBand(lock, ds->GetRasterBand(1), info, 3, 3, 4, 4, 1);  // read fails
    bool taken = false;
    // The attempt comes from another thread because a recursive lock can be taken again by the
    // thread that already holds it; trying here would succeed even if PackBand had kept it. The
    // thread unlocks what it took, and the result is read after the join.
    std::thread other([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
}

// A description is judged before anything is written. Four ARGB pixels need 16 bytes a row, so a
// stride of 12 would make rows overlap, and a negative stride would lead to addresses before the
// buffer. The memory is larger than any of these pictures needs, so its bytes of 0x44 would show a
// stray write.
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
    // Here the description is usable and the band is null, which must be ignored in the same way.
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
    // Besides the usual layouts there are bands in reverse order, bands the format has no place
    // for, such as alpha in 24 bits or CMYK, and two red bands, where the second must win on both
    // paths.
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
    // Some windows are copied at full size, from the corner and from an offset. Others shrink by
    // uneven ratios, down to one pixel, and one shrinks its columns from 23 to 10 while it keeps
    // all 17 rows.
    const Window windows[] = {{0, 0, 23, 17, 23, 17}, {0, 0, 23, 17, 7, 5},  {3, 2, 15, 11, 5, 4},
                              {1, 1, 21, 15, 21, 15}, {5, 3, 9, 9, 1, 1},   {0, 0, 23, 17, 10, 17},
                              {2, 0, 19, 17, 13, 6}};
    uint32_t seed = 100;
    for (const Layout& layout : layouts) {
        std::vector<BandFixture> bands;
        // Each band takes a new seed, so no two channels hold the same samples and a mix-up
        // between them cannot go unnoticed.
        for (GDALColorInterp interp : layout.interps)
            bands.push_back({GDT_Byte, interp, RandomBytes(W * H, seed++)});
        auto ds = MakeMem(W, H, bands);
        for (const Window& win : windows) {
            Pixels direct(layout.format, win.bw, win.bh), samples(layout.format, win.bw, win.bh);
            // The switch is changed around each packing and set back to direct reads after the
            // pair, so neither the next window nor a later test inherits the slow path.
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


// ---------------------------------------------------------------------------
// The stretch of high-bit-depth bands and the alpha from GDAL's masks.

struct TypedBand {
    GDALDataType type;
    GDALColorInterp interp;
    std::vector<double> values;  // row-major
    // The nodata value counts only when this flag is set, so 0 can be a nodata value in one case
    // and an ordinary sample in another.
    bool hasNoData = false;
    double noData = 0.0;
};

// Works like MakeMem, but samples travel as doubles, which hold negative values, fractions and
// NaN. An empty list is not skipped here: each band must bring width * height values, because all
// of them are read in the write below.
DatasetPtr MakeTypedMem(int width, int height, const std::vector<TypedBand>& bands) {
    vlmtest::EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr ds(mem->Create("", width, height, 0, GDT_Byte, nullptr));
    for (const TypedBand& fixture : bands) {
        EXPECT_EQ(ds->AddBand(fixture.type, nullptr), CE_None);
        GDALRasterBand* band = ds->GetRasterBand(ds->GetRasterCount());
        band->SetColorInterpretation(fixture.interp);
        if (fixture.hasNoData) band->SetNoDataValue(fixture.noData);
        std::vector<double> v = fixture.values;
        EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, width, height, v.data(), width, height,
                                 GDT_Float64, 0, 0, nullptr),
                  CE_None);
    }
    return ds;
}

// An 8-bit picture in which every row holds each value 0 .. 255 once, so
// that whichever rows GDAL samples for its statistics see all of them.
constexpr int kStretchWidth = 256;
constexpr int kStretchHeight = 16;
// The value wraps at 256 and each row is 256 wide, so a row is a shifted ramp. At x = 100, y = 3,
// band 1 the sum is 100 + 21 + 50 = 171. The shift per row and band makes swapped rows or channels
// differ.
uint32_t Picture(int x, int y, int band) {
    return static_cast<uint32_t>(x + 7 * y + 50 * band) % 256;
}

// The high-bit-depth version of that picture: offset + scale x value.
struct TypeCase {
    GDALDataType type;
    double offset;
    double scale;
};
// With values from 0 to 255, the ranges run from 300 to 3,870 for the first type, from 70,000 to
// 325,000 for the unsigned 32-bit one, and from -1.5 to 1.05 for 32-bit floats. Negative starts,
// values beyond 16 bits and fractions are thus all present.
const TypeCase kWideTypes[] = {
    {GDT_UInt16, 300, 14},   {GDT_Int16, -2000, 14},     {GDT_UInt32, 70000, 1000},
    {GDT_Int32, -500000, 2000}, {GDT_Float32, -1.5, 0.01}, {GDT_Float64, 1e6, 0.125},
};

// The map is linear and each row holds both 0 and 255. Stretching from the minimum to the maximum
// therefore inverts it: for the first type, 300 + 14 * 171 = 2,694 goes back to (2,694 - 300) /
// 3,570 * 255 = 171.
std::vector<double> WidePicture(const TypeCase& c, int band) {
    std::vector<double> v;
    for (int y = 0; y < kStretchHeight; ++y)
        for (int x = 0; x < kStretchWidth; ++x)
            v.push_back(c.offset + c.scale * Picture(x, y, band));
    return v;
}

// The rendering the image gets from its statistics (the real ones, on GDAL's
// sample) with gray drawn into ARGB when asked.
vlm::ImageRendering RenderingFor(GDALDataset* ds, uint32_t format, vlm::StretchMode mode,
                                 bool grayInArgb = false) {
    // The mask bands stay empty here, so the alpha pass at the end of PackAllRendered has no mask
    // to apply and an alpha band's own values remain.
    vlm::ImageRendering rendering;
    rendering.stretch = mode;
    rendering.grayInArgb = grayInArgb;
    rendering.bands = vlm::ComputeImageStretch(ds, format, mode);
    return rendering;
}

// The mask pass runs after the bands and over the same window, so it has the last word on the
// alpha byte. One rendering serves all bands; PackBand gets the band's number along with it.
void PackAllRendered(GDALDataset* ds, Pixels& pixels, const vlm::ImageRendering& rendering) {
    vlm::RecursiveLock lock;
    const PixelBufferInfo info = pixels.Info();
    const uint32_t w = static_cast<uint32_t>(ds->GetRasterXSize());
    const uint32_t h = static_cast<uint32_t>(ds->GetRasterYSize());
    for (int i = 1; i <= ds->GetRasterCount(); ++i)
        vlm::PackBand(lock, ds->GetRasterBand(i), info, 0, 0, w, h, i, &rendering);
    vlm::PackMaskAlpha(lock, ds, info, 0, 0, w, h, rendering.maskBands);
}

// Where each band of a layout lands: byte offset in the pixel and the
// largest value it can hold there.
struct StretchLayout {
    const char* name;
    uint32_t format;
    std::vector<GDALColorInterp> interps;
    // The list may be shorter than the interpretations: the alpha band of ARGB32 has no offset, so
    // it is left out of the stretch comparison and checked separately.
    std::vector<uint32_t> offsets;  // per band
    bool grayInArgb;
};
const StretchLayout kStretchLayouts[] = {
    {"RGB24", PixelFormat24bppRGB, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {2, 1, 0}, false},
    {"ARGB32", PixelFormat32bppARGB,
     {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}, {2, 1, 0}, false},
    {"Gray16", PixelFormat16bppGrayScale, {GCI_GrayIndex}, {0}, false},
    {"GrayInARGB32", PixelFormat32bppARGB, {GCI_GrayIndex}, {0}, true},
};

// The value a band left at pixel (x, y): the byte at its offset, or the
// 16-bit gray value.
uint32_t Drawn(Pixels& px, uint32_t format, uint32_t offset, int x, int y) {
    const uint8_t* p = px.Pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    // In 16-bit gray both bytes form one value, the low byte first, and the offset plays no part.
    if (format == PixelFormat16bppGrayScale) return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    return p[offset];
}

// Every wide type in every layout: with the minimum and maximum the picture
// comes back exactly (floats within one level), with the percentiles it
// correlates with the data; 16-bit gray keeps 16 bits.
TEST(PackBandStretch, WideTypesComeBackAsTheEightBitPictureInEveryLayout) {
    for (const StretchLayout& layout : kStretchLayouts) {
        for (const TypeCase& type : kWideTypes) {
            SCOPED_TRACE(std::string(layout.name) + " " + GDALGetDataTypeName(type.type));
            std::vector<TypedBand> bands;
            for (size_t b = 0; b < layout.interps.size(); ++b) {
                if (layout.interps[b] == GCI_AlphaBand) {
                    // Alpha is never stretched: its low byte, as without the setting.
                    bands.push_back({type.type, GCI_AlphaBand,
                                     std::vector<double>(kStretchWidth * kStretchHeight, 200)});
                } else {
                    bands.push_back({type.type, layout.interps[b],
                                     WidePicture(type, static_cast<int>(b))});
                }
            }
            auto ds = MakeTypedMem(kStretchWidth, kStretchHeight, bands);
            // Float samples such as -1.5 + 0.01 * s are rounded, so these types are allowed one
            // 8-bit level of error: 1 in a byte, 257 in 16-bit gray. Integer types must match
            // exactly.
            const bool isFloat = type.type == GDT_Float32 || type.type == GDT_Float64;
            const uint32_t top = layout.format == PixelFormat16bppGrayScale ? 65535 : 255;

            Pixels minMax(layout.format, kStretchWidth, kStretchHeight);
            vlm::ImageRendering rendering = RenderingFor(
                ds.get(), layout.format, vlm::StretchMode::MinMax, layout.grayInArgb);
            PackAllRendered(ds.get(), minMax, rendering);
            // The lookups made with the statistics hold what the map gives.
            for (vlm::BandStretch& band : rendering.bands) band.lookup.reset();
            // With the lookups dropped, the same bands are packed through the map itself.
            // Comparing whole buffers ensures that a lookup is a shortcut and never a second
            // opinion on a value.
            Pixels withoutLookups(layout.format, kStretchWidth, kStretchHeight);
            PackAllRendered(ds.get(), withoutLookups, rendering);
            EXPECT_EQ(withoutLookups.Bytes(), minMax.Bytes());
            Pixels percentiles(layout.format, kStretchWidth, kStretchHeight);
            PackAllRendered(ds.get(), percentiles,
                            RenderingFor(ds.get(), layout.format, vlm::StretchMode::Percentiles,
                                         layout.grayInArgb));
            for (size_t b = 0; b < layout.offsets.size(); ++b) {
                std::vector<double> data, drawn;
                // Mismatches are counted and reported once for each band, because a check per
                // pixel could print 4,096 failures for a single wrong map.
                int off = 0;
                for (int y = 0; y < kStretchHeight; ++y) {
                    for (int x = 0; x < kStretchWidth; ++x) {
                        const uint32_t s = Picture(x, y, static_cast<int>(b));
                        // 0 .. 255 onto 0 .. 65,535 is s x 257.
                        const uint32_t expected = top == 65535 ? s * 257 : s;
                        const uint32_t got = Drawn(minMax, layout.format, layout.offsets[b], x, y);
                        const uint32_t diff = got > expected ? got - expected : expected - got;
                        if (diff > (isFloat ? top / 255 : 0)) ++off;
                        data.push_back(bands[b].values[static_cast<size_t>(y * kStretchWidth + x)]);
                        drawn.push_back(Drawn(percentiles, layout.format, layout.offsets[b], x, y));
                    }
                }
                EXPECT_EQ(off, 0) << "band " << b + 1;
                // The percentile stretch is not expected to return the original values, so it is
                // checked only for following the data closely.
                EXPECT_GE(vlmtest::Correlation(data, drawn), 0.995) << "band " << b + 1;
            }
            // The loop above looked at the blue byte alone for this layout. Gray drawn in colour
            // also needs equal green and red, checked here at one pixel.
            if (layout.grayInArgb) {
                const uint8_t* p = minMax.Pixel(100, 3);
                EXPECT_EQ(p[0], p[1]);
                EXPECT_EQ(p[1], p[2]);
            }
            // The constant 200 would no longer be 200 if alpha went through a stretch, so one
            // pixel is enough to tell.
            if (layout.interps.back() == GCI_AlphaBand) {
                EXPECT_EQ(minMax.Pixel(9, 9)[3], 200);
                EXPECT_EQ(percentiles.Pixel(9, 9)[3], 200);
            }
        }
    }
}

// 8-bit bands, colour tables and CMYK are drawn as without the setting.
TEST(PackBandStretch, EightBitPaletteAndCmykBandsAreUnchanged) {
    const int w = kStretchWidth, h = kStretchHeight;
    // Wide samples from 300 to 3,870 make the test meaningful: a stretch applied by mistake would
    // move them far from their plain low bytes.
    const auto picture = [&](GDALDataType type, int band) {
        return TypedBand{type, GCI_Undefined, WidePicture({type, 300, 14}, band)};
    };
    struct Case {
        const char* name;
        uint32_t format;
        std::vector<TypedBand> bands;
    };
    std::vector<Case> cases;
    {
        std::vector<TypedBand> rgb;
        for (int b = 0; b < 3; ++b) {
            // Adding b to the first colour relies on GDAL numbering red, green and blue
            // consecutively; the CMYK case below does the same from cyan to black.
            rgb.push_back({GDT_Byte, static_cast<GDALColorInterp>(GCI_RedBand + b),
                           WidePicture({GDT_Byte, 0, 1}, b)});
        }
        cases.push_back({"8-bit RGB", PixelFormat24bppRGB, rgb});
        cases.push_back({"8-bit gray", PixelFormat16bppGrayScale,
                         {{GDT_Byte, GCI_GrayIndex, WidePicture({GDT_Byte, 0, 1}, 0)}}});
    }
    {
        std::vector<TypedBand> cmyk;
        for (int b = 0; b < 4; ++b) {
            TypedBand band = picture(GDT_UInt16, b);
            band.interp = static_cast<GDALColorInterp>(GCI_CyanBand + b);
            cmyk.push_back(band);
        }
        cases.push_back({"16-bit CMYK", PixelFormat32bppCMYK, cmyk});
    }
    {
        TypedBand palette = picture(GDT_UInt16, 0);
        palette.interp = GCI_PaletteIndex;
        cases.push_back({"16-bit palette", PixelFormat32bppARGB, {palette}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = MakeTypedMem(w, h, c.bands);
        if (c.bands[0].interp == GCI_PaletteIndex) {
            GDALColorTable table;
            // The indices reach 3,870, so a table of 4,096 entries covers them all, and no pixel
            // is drawn with the fallback entry. Stretching the indices would select other entries
            // and change the picture.
            for (int i = 0; i < 4096; ++i) {
                const GDALColorEntry e{static_cast<short>(i % 256), static_cast<short>(i / 16),
                                       static_cast<short>(255 - i % 256), 255};
                table.SetColorEntry(i, &e);
            }
            ds->GetRasterBand(1)->SetColorTable(&table);
        }
        for (vlm::StretchMode mode : {vlm::StretchMode::Percentiles, vlm::StretchMode::MinMax}) {
            Pixels plain(c.format, w, h), stretched(c.format, w, h);
            // The plain packing is given no rendering at all and acts as the reference for both
            // modes.
            PackAll(ds.get(), plain);
            PackAllRendered(ds.get(), stretched, RenderingFor(ds.get(), c.format, mode));
            EXPECT_EQ(stretched.Bytes(), plain.Bytes());
        }
    }
}

// Real 16-bit gray: a float ramp of 4,096 values keeps thousands of levels
// (the plain packing has at most 256).
TEST(PackBandStretch, FloatRampGivesThousandsOfGrayLevels) {
    const int w = 4096, h = 2;
    std::vector<double> ramp;
    // The values rise from 0 to 1 in steps of 1 / 4095, which lie about 16 apart on a scale of
    // 65,535. Neighbours can therefore keep distinct grays, where a detour through eight bits
    // would merge them in groups of about 16.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ramp.push_back(x / 4095.0);
    auto ds = MakeTypedMem(w, h, {{GDT_Float32, GCI_GrayIndex, ramp}});
    for (vlm::StretchMode mode : {vlm::StretchMode::Percentiles, vlm::StretchMode::MinMax}) {
        Pixels px(PixelFormat16bppGrayScale, w, h);
        PackAllRendered(ds.get(), px, RenderingFor(ds.get(), PixelFormat16bppGrayScale, mode));
        std::vector<bool> seen(65536, false);
        size_t levels = 0;
        uint32_t previous = 0;
        bool rising = true;
        for (int x = 0; x < w; ++x) {
            const uint32_t g = Drawn(px, PixelFormat16bppGrayScale, 0, x, 0);
            // A gray value is counted the first time it appears, so equal neighbours do not add to
            // the levels.
            if (!seen[g]) seen[g] = true, ++levels;
            if (g < previous) rising = false;
            previous = g;
        }
        // The bound is below 4,096 to leave room for values at the ends that a stretch may merge
        // into black or white. For the same reason the order check accepts equal neighbours and
        // rejects only a fall.
        EXPECT_GE(levels, 3000u);
        EXPECT_TRUE(rising);
        EXPECT_EQ(Drawn(px, PixelFormat16bppGrayScale, 0, w - 1, 1), 65535u);
        EXPECT_EQ(Drawn(px, PixelFormat16bppGrayScale, 0, 0, 1), 0u);
    }
}

// Samples that are not numbers, and bands of a single value.
TEST(PackBandStretch, NotANumberIsBlackAndASingleValueIsHalfWay) {
    const int w = 8, h = 1;
    // With seven equal values the minimum and maximum are both 5, and a plain division by their
    // difference would be by zero. Such a band gets the fixed middle value 32,767, which is 65,535
    // / 2 rounded down. The NaN must neither disturb that range nor be turned into an arbitrary
    // integer.
    std::vector<double> values(w, 5.0);
    values[3] = std::nan("");
    auto ds = MakeTypedMem(w, h, {{GDT_Float32, GCI_GrayIndex, values}});
    Pixels px(PixelFormat16bppGrayScale, w, h);
    PackAllRendered(ds.get(), px,
                    RenderingFor(ds.get(), PixelFormat16bppGrayScale, vlm::StretchMode::MinMax));
    EXPECT_EQ(Drawn(px, PixelFormat16bppGrayScale, 0, 3, 0), 0u);
    EXPECT_EQ(Drawn(px, PixelFormat16bppGrayScale, 0, 0, 0), 32767u);
}

// Alpha from masks: 0 exactly where GDAL's mask is 0, colours as without it.
TEST(PackMaskAlpha, AlphaIsGdalsMaskAndColoursAreUnchanged) {
    const int w = 40, h = 24;
    const auto collar = [&](int band) {
        std::vector<double> v;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The invalid area is the five left columns, the three top rows and a corner where
                // x + y exceeds 50, so its edge is partly slanted and a shift of the mask by one
                // pixel would show.
                const bool outside = x < 5 || y < 3 || x + y > 50;
                // Band 0 alone is 0 at (10, 10): a pixel the other bands keep.
                const bool lone = band == 0 && x == 10 && y == 10;
                // Valid samples are 1 + (0 to 249) and never 0, so the nodata value occurs only
                // where it was placed on purpose.
                v.push_back(outside || lone ? 0 : 1 + (x * 7 + y * 3 + band * 40) % 250);
            }
        }
        return v;
    };
    struct Case {
        const char* name;
        std::vector<TypedBand> bands;
        bool perDatasetMask;
    };
    std::vector<Case> cases;
    std::vector<TypedBand> rgb;
    for (int b = 0; b < 3; ++b)
        rgb.push_back(
            {GDT_Byte, static_cast<GDALColorInterp>(GCI_RedBand + b), collar(b), true, 0});
    cases.push_back({"RGB with nodata 0 on every band", rgb, false});
    std::vector<TypedBand> plainRgb = rgb;
    // The same pixels lose their nodata value, which turns their zeros into ordinary black.
    // Transparency in this case can come only from the separate mask.
    for (TypedBand& band : plainRgb) band.hasNoData = false;
    cases.push_back({"RGB with a per-dataset mask", plainRgb, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = MakeTypedMem(w, h, c.bands);
        if (c.perDatasetMask) {
            // A per-dataset mask is shared by all bands, so writing it through band 1 sets it for
            // the three, and naming band 1 alone in maskBands is enough. Its diagonal pattern has
            // nothing to do with the picture's zeros, so alpha taken from the colours would not
            // match it.
            ASSERT_EQ(ds->CreateMaskBand(GMF_PER_DATASET), CE_None);
            std::vector<uint8_t> mask(size_t{w} * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) mask[size_t(y) * w + x] = (x + y) % 3 == 0 ? 0 : 255;
            ASSERT_EQ(ds->GetRasterBand(1)->GetMaskBand()->RasterIO(
                          GF_Write, 0, 0, w, h, mask.data(), w, h, GDT_Byte, 0, 0, nullptr),
                      CE_None);
        }
        vlm::ImageRendering rendering;
        rendering.transparentNoData = true;
        rendering.maskBands = c.perDatasetMask ? std::vector<int>{1} : std::vector<int>{1, 2, 3};
        // The second size makes GDAL resample colours and masks, so the alpha has to line up with
        // the pixels there as well.
        for (const auto& size : {std::pair<int, int>{w, h}, std::pair<int, int>{17, 11}}) {
            const int bw = size.first, bh = size.second;
            Pixels argb(PixelFormat32bppARGB, bw, bh), rgb24(PixelFormat24bppRGB, bw, bh);
            vlm::RecursiveLock lock;
            for (int i = 1; i <= 3; ++i) {
                vlm::PackBand(lock, ds->GetRasterBand(i), argb.Info(), 0, 0, w, h, i, &rendering);
                // The 24-bit buffer is packed without a rendering and serves as the reference that
                // the colours of the ARGB buffer must equal, even under transparent pixels.
                vlm::PackBand(lock, ds->GetRasterBand(i), rgb24.Info(), 0, 0, w, h, i);
            }
            vlm::PackMaskAlpha(lock, ds.get(), argb.Info(), 0, 0, w, h, rendering.maskBands);
            // GDAL's own masks at the same size: invalid where all three are.
            std::vector<std::vector<uint8_t>> masks;
            for (int i = 1; i <= 3; ++i) {
                std::vector<uint8_t> m(size_t(bw) * bh);
                ASSERT_EQ(ds->GetRasterBand(i)->GetMaskBand()->RasterIO(
                              GF_Read, 0, 0, w, h, m.data(), bw, bh, GDT_Byte, 0, 0, nullptr),
                          CE_None);
                masks.push_back(m);
            }
            int transparent = 0;
            for (int y = 0; y < bh; ++y) {
                for (int x = 0; x < bw; ++x) {
                    const size_t i = size_t(y) * bw + x;
                    // One valid band is enough to show the pixel; it becomes transparent only
                    // where all three masks are 0.
                    const bool valid = masks[0][i] != 0 || masks[1][i] != 0 || masks[2][i] != 0;
                    const uint8_t* p = argb.Pixel(x, y);
                    ASSERT_EQ(p[3], valid ? 255 : 0) << x << "," << y;
                    transparent += valid ? 0 : 1;
                    const uint8_t* q = rgb24.Pixel(x, y);
                    ASSERT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(q, q + 3));
                }
            }
            // Guards against an empty proof: if no pixel were transparent, the comparison would
            // pass for code that always writes 255.
            EXPECT_GT(transparent, 0);
            // At (10, 10) the first band is nodata and the other two are not, so the pixel must
            // stay opaque. The check is limited to full size, since in the 17 x 11 picture those
            // coordinates belong to another source pixel.
            if (!c.perDatasetMask && bw == w) {
                EXPECT_EQ(argb.Pixel(10, 10)[3], 255);
            }
        }
    }
}

// A mask that cannot be read hides nothing; other formats get no alpha pass.
TEST(PackMaskAlpha, UnreadableMaskIsOpaqueAndOtherFormatsAreLeftAlone) {
    // All samples equal the nodata value, so the real mask of band 1 would make the whole picture
    // transparent. Asking for a band that does not exist must still give 255 everywhere, although
    // the buffer began with 0.
    const int w = 6, h = 4;
    auto ds =
        MakeTypedMem(w, h, {{GDT_Byte, GCI_GrayIndex, std::vector<double>(w * h, 0), true, 0}});
    vlm::RecursiveLock lock;
    Pixels argb(PixelFormat32bppARGB, w, h);
    vlm::PackMaskAlpha(lock, ds.get(), argb.Info(), 0, 0, w, h, {7});  // no band 7
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_EQ(argb.Pixel(x, y)[3], 255);
    // Here the mask can be read and would hide everything, but a 24-bit pixel has no alpha byte.
    // The fill of 0x5A shows that the call changes nothing, row tails included.
    Pixels rgb(PixelFormat24bppRGB, w, h, 0x5A);
    vlm::PackMaskAlpha(lock, ds.get(), rgb.Info(), 0, 0, w, h, {1});
    EXPECT_EQ(rgb.Bytes(), std::vector<uint8_t>(rgb.Bytes().size(), 0x5A));
}

}  // namespace
