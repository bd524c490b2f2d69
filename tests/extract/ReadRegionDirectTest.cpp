// Direct region read: strides, zero filling, caller buffers, region fields,
// refusals of impossible sizes and allocation failures.
#include "extract/ReadRegionDirect.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "bitmap/SlotExpectations.h"
#include "raster/OpenRasterDataset.h"
#include "support/TestSupport.h"

namespace {

using vlm::BitmapSlot;
using vlm::PixelFormat16bppGrayScale;
using vlm::PixelFormat24bppRGB;
using vlm::PixelFormat32bppARGB;
using vlm::PixelFormat32bppCMYK;

using DatasetPtr = vlm::detail::ScopedDataset;

// The samples are 0 to 255 but held as uint32_t, the type in which MakeMem hands them to GDAL. The
// same seed gives the same sequence on every run, so expected pixels are reproducible.
std::vector<uint32_t> RandomBytes(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(static_cast<size_t>(count));
    for (auto& s : v) s = rng() & 0xFF;
    return v;
}

// A MEM dataset of Byte bands with the given interpretations and samples.
DatasetPtr MakeMem(int w, int h, const std::vector<GDALColorInterp>& interps,
                   std::vector<std::vector<uint32_t>> values = {}) {
    // GDAL finds a driver by name only once it is registered, so this comes before the lookup.
    vlmtest::EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr ds(mem->Create("", w, h, static_cast<int>(interps.size()), GDT_Byte, nullptr));
    // GDAL numbers bands from 1, hence the + 1. values may be shorter than interps, or empty:
    // bands past its end are not written and keep the zeros a new MEM dataset starts with.
    for (size_t i = 0; i < interps.size(); ++i) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(i) + 1);
        band->SetColorInterpretation(interps[i]);
        if (i < values.size()) {
            // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns
            // void. The zero spacings mean tightly packed samples, and GDAL converts them from 32
            // bits to the band's Byte type without loss, as none exceeds 255.
            EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, w, h, values[i].data(), w, h, GDT_UInt32, 0,
                                     0, nullptr),
                      CE_None);
        }
    }
    return ds;
}

using vlmtest::ExpectEmpty;

// The bitmap object stands over the very buffer the slot describes.
void ExpectBitmapOverInfo(const BitmapSlot& slot) {
    // A fatal failure here leaves only this helper; the calling test goes on with its next
    // statement.
    ASSERT_NE(slot.bitmap, nullptr);
    PixelBufferInfo native{};
    ASSERT_TRUE(vlm::DescribeBitmapObject(slot.bitmap, &native));
    EXPECT_EQ(native.width, slot.info.width);
    EXPECT_EQ(native.height, slot.info.height);
    EXPECT_EQ(native.stride, slot.info.stride);
    EXPECT_EQ(native.pixelFormat, slot.info.pixelFormat);
    // Equal addresses show that the bitmap shares the slot's memory; a copy with equal pixels
    // would fail here.
    EXPECT_EQ(native.scan0, slot.info.scan0);
}

class ReadRegionDirectTest : public ::testing::Test {
protected:
    // Runs even after a fatal assertion in the test body, so an allocation limit set by one test
    // does not carry over into the next.
    void TearDown() override {
        vlm::detail::SetPixelBufferAllocFailAfter(-1);
        vlm::detail::SetGdipAllocFailAfter(-1);
    }
    vlm::RecursiveLock lock;
};

TEST_F(ReadRegionDirectTest, StrideFollowsWidthAndPixelFormat) {
    // A stride is the row's bits rounded up to whole groups of 4 bytes: 5 pixels of 24 bits take
    // 15 bytes and give 16, 7 take 21 and give 24, and 3 pixels of 16 bits take 6 and give 8.
    struct Case { uint32_t format; uint32_t bw; int32_t stride; };
    const Case cases[] = {
        {PixelFormat24bppRGB, 5, 16},       {PixelFormat24bppRGB, 7, 24},
        {PixelFormat24bppRGB, 1, 4},        {PixelFormat24bppRGB, 4, 12},
        {PixelFormat16bppGrayScale, 3, 8},  {PixelFormat16bppGrayScale, 2, 4},
        {PixelFormat32bppARGB, 3, 12},      {PixelFormat32bppCMYK, 3, 12},
        {12345u, 3, 12},  // any other code counts 32 bits per pixel
    };
    auto ds = MakeMem(8, 8, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand});
    for (const Case& c : cases) {
        BitmapSlot slot;
        // The source region stays 8 x 8 while the buffer width varies, so the expected stride can
        // only come from bw and the format.
        ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 8, 8, c.bw, 3, c.format,
                                          nullptr));
        EXPECT_EQ(slot.info.stride, c.stride) << c.format << " " << c.bw;
        EXPECT_EQ(slot.info.width, c.bw);
        EXPECT_EQ(slot.info.height, 3u);
        EXPECT_EQ(slot.info.pixelFormat, c.format);
        EXPECT_TRUE(slot.ownsBuffer);
        EXPECT_NE(slot.info.scan0, nullptr);
        ExpectBitmapOverInfo(slot);
        // The caller sets the scales.
        EXPECT_EQ(slot.scaleX, 0.0);
        EXPECT_EQ(slot.scaleY, 0.0);
    }
}

TEST_F(ReadRegionDirectTest, DatasetWithoutBandsGivesZeroBufferAndBitmap) {
    // With no bands there are no samples to write, so what the buffer holds afterwards is its
    // initial filling.
    auto ds = MakeMem(6, 4, {});
    ASSERT_EQ(ds->GetRasterCount(), 0);
    BitmapSlot slot;
    ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 6, 4, 5, 4,
                                      PixelFormat32bppARGB, nullptr));
    ExpectBitmapOverInfo(slot);
    // 5 pixels of 4 bytes make a stride of 20, and 4 rows make the 80 bytes compared below.
    const std::vector<uint8_t> pixels(slot.info.scan0, slot.info.scan0 + 20 * 4);
    EXPECT_EQ(pixels, std::vector<uint8_t>(80, 0));
}

TEST_F(ReadRegionDirectTest, CallerBufferIsZeroedAndLeftToItsOwner) {
    auto ds = MakeMem(6, 4, {});
    const size_t bytes = 16 * 3;  // stride 16 for 5 RGB pixels, 3 rows
    // The non-zero filling makes the zeroing visible, and the 8 bytes past the 48 that the read
    // may use reveal a write beyond the last row.
    std::vector<uint8_t> memory(bytes + 8, 0xAB);
    BitmapSlot slot;
    ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 1, 1, 5, 3, 5, 3,
                                      PixelFormat24bppRGB, memory.data()));
    EXPECT_FALSE(slot.ownsBuffer);
    EXPECT_EQ(slot.info.scan0, memory.data());
    ExpectBitmapOverInfo(slot);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(memory[i], 0) << i;
    for (size_t i = bytes; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xAB) << i;

    // A marker written after the read: Clear must neither wipe nor change memory that the slot
    // does not own.
    memory[0] = 0x5A;
    slot.Clear();
    ExpectEmpty(slot);
    // Clear empties the slot but leaves this flag as the last read set it, so the true expected
    // after the next read has to come from that read.
    EXPECT_FALSE(slot.ownsBuffer);
    EXPECT_EQ(memory[0], 0x5A);  // still the caller's, untouched

    // A later read without a caller buffer takes ownership again.
    ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 6, 4, 6, 4,
                                      PixelFormat24bppRGB, nullptr));
    EXPECT_TRUE(slot.ownsBuffer);
}

TEST_F(ReadRegionDirectTest, BandsAreResampledIntoTheBufferAndRegionIsTheSourceRegion) {
    const int W = 20, H = 14;
    const std::vector<std::vector<uint32_t>> values = {RandomBytes(W * H, 1), RandomBytes(W * H, 2),
                                                       RandomBytes(W * H, 3)};
    auto ds = MakeMem(W, H, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, values);
    const uint32_t x = 3, y = 2, w = 12, h = 9, bw = 5, bh = 4;
    // 5 RGB pixels take 15 bytes, so byte 15 of each 16-byte row is padding. The 0xCD filling
    // would show there if the read cleared only the pixels.
    std::vector<uint8_t> memory(16 * bh, 0xCD);
    for (uint8_t* callerBuffer : {static_cast<uint8_t*>(nullptr), memory.data()}) {
        BitmapSlot slot;
        ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, x, y, w, h, bw, bh,
                                          PixelFormat24bppRGB, callerBuffer));
        // The region fields keep the source window, 12 x 9 at (3, 2), while info describes the 5 x
        // 4 buffer it was shrunk into.
        EXPECT_EQ(slot.regionX, x);
        EXPECT_EQ(slot.regionY, y);
        EXPECT_EQ(slot.regionWidth, w);
        EXPECT_EQ(slot.regionHeight, h);
        EXPECT_EQ(slot.info.width, bw);
        EXPECT_EQ(slot.info.height, bh);
        for (int b = 0; b < 3; ++b) {
            std::vector<uint8_t> expected(bw * bh);
            // The reference is GDAL's own read of the same window into the same size, one band at
            // a time, so both sides rest on the same default resampling.
            ASSERT_EQ(ds->GetRasterBand(b + 1)->RasterIO(GF_Read, int(x), int(y), int(w), int(h),
                                                         expected.data(), int(bw), int(bh),
                                                         GDT_Byte, 0, 0, nullptr),
                      CE_None);
            const int offset = 2 - b;  // red, green, blue at bytes 2, 1, 0
            // For example, i = 7 is row 1, column 2: its red sample is expected at 16 + 6 + 2 =
            // byte 24.
            for (uint32_t i = 0; i < bw * bh; ++i)
                EXPECT_EQ(slot.info.scan0[(i / bw) * 16 + (i % bw) * 3 + uint32_t(offset)],
                          expected[i]);
        }
        // Row tails (bytes 15 of each row) stay zero.
        for (uint32_t row = 0; row < bh; ++row) EXPECT_EQ(slot.info.scan0[row * 16 + 15], 0);
    }
}

TEST_F(ReadRegionDirectTest, MissingChannelsStayZeroAndTheHigherBandWins) {
    const int W = 4, H = 3;
    const auto first = RandomBytes(W * H, 5), second = RandomBytes(W * H, 6);
    // Both bands claim the red channel, so they compete for byte 2 of each pixel; band 2's samples
    // are expected to remain.
    auto ds = MakeMem(W, H, {GCI_RedBand, GCI_RedBand}, {first, second});
    BitmapSlot slot;
    ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, W, H, W, H,
                                      PixelFormat32bppARGB, nullptr));
    for (int i = 0; i < W * H; ++i) {
        // 4 pixels of 4 bytes fill the 16-byte stride exactly, so a flat pixel index needs no row
        // arithmetic.
        const uint8_t* p = slot.info.scan0 + 4 * i;
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(p[2], second[size_t(i)]);
        EXPECT_EQ(p[3], 0);  // no alpha band
    }
}

TEST_F(ReadRegionDirectTest, RefusesEmptyAndOversizedBitmapsBeforeTouchingAnything) {
    // A bitmap must stay below 2^31 bytes, computed without 32-bit wrapping. 715827883 pixels of
    // 24 bits are 2^34 + 8 bits, which wrap to 8 bits and would pass as a stride of 4.
    struct Case { uint32_t format; uint32_t bw; uint32_t bh; };
    const Case cases[] = {
        {PixelFormat32bppARGB, 0, 5},
        {PixelFormat32bppARGB, 5, 0},
        {PixelFormat32bppARGB, 32768, 16384},       // exactly 2^31 bytes
        {PixelFormat32bppARGB, 1, 1u << 29},        // 4 * 2^29
        {PixelFormat16bppGrayScale, 65536, 16384},  // 131072 * 16384
        {PixelFormat32bppARGB, 1u << 30, 1},        // the 32-bit stride would wrap to 0
        {PixelFormat24bppRGB, 715827883, 1},        // the 32-bit stride would wrap to 4
        {PixelFormat32bppCMYK, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    auto ds = MakeMem(4, 4, {GCI_RedBand});
    std::vector<uint8_t> memory(64, 0xAB);
    for (const Case& c : cases) {
        for (uint8_t* callerBuffer : {static_cast<uint8_t*>(nullptr), memory.data()}) {
            // One allocation allowed: a refusal must not use it up.
            vlm::detail::SetPixelBufferAllocFailAfter(1);
            BitmapSlot slot;
            EXPECT_FALSE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 4, 4, c.bw, c.bh,
                                               c.format, callerBuffer))
                << c.format << " " << c.bw << "x" << c.bh;
            ExpectEmpty(slot);
            // Holds for the caller-buffer round too: a refused read does not mark the slot as
            // borrowing memory.
            EXPECT_TRUE(slot.ownsBuffer);
            // The size check has to precede the zero filling, or a refused read would already have
            // altered the caller's bytes.
            EXPECT_EQ(memory, std::vector<uint8_t>(64, 0xAB));
            // Passes no caller buffer in either round, so it must allocate its own 64 bytes. It
            // would fail had the refusal spent the single allowed allocation.
            EXPECT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 4, 4, 4, 4,
                                              PixelFormat32bppARGB, nullptr));
        }
    }
}

TEST_F(ReadRegionDirectTest, PixelBufferAllocationFailureLeavesTheSlotEmpty) {
    auto ds = MakeMem(4, 4, {GCI_RedBand});
    // A limit of 0 fails the very first allocation, where the 1 in the previous test lets one
    // through.
    vlm::detail::SetPixelBufferAllocFailAfter(0);
    vlm::detail::SetGdipAllocFailAfter(0);  // nothing may be made at all
    BitmapSlot slot;
    EXPECT_FALSE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 4, 4, 4, 4,
                                       PixelFormat32bppARGB, nullptr));
    ExpectEmpty(slot);
    EXPECT_TRUE(slot.ownsBuffer);
}

TEST_F(ReadRegionDirectTest, BitmapObjectAllocationFailureKeepsTheBuffer) {
    const auto red = RandomBytes(12, 9);
    auto ds = MakeMem(4, 3, {GCI_RedBand}, {red});
    // Only the bitmap object fails here; the pixel buffer can still be allocated. The read then
    // counts as a success, so callers must be ready for a null bitmap beside valid pixels.
    vlm::detail::SetGdipAllocFailAfter(0);
    BitmapSlot slot;
    ASSERT_TRUE(vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, 4, 3, 4, 3,
                                      PixelFormat24bppRGB, nullptr));
    EXPECT_EQ(slot.bitmap, nullptr);
    ASSERT_NE(slot.info.scan0, nullptr);
    EXPECT_TRUE(slot.ownsBuffer);
    EXPECT_EQ(slot.info.stride, 12);
    EXPECT_EQ(slot.regionWidth, 4u);
    // The stride is 4 * 3 = 12 with no padding; i = 5 is row 1, column 1, with red at 12 + 3 + 2 =
    // byte 17.
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(slot.info.scan0[(i / 4) * 12 + (i % 4) * 3 + 2], red[i]);
    slot.Clear();  // releases the buffer
    ExpectEmpty(slot);
}

TEST_F(ReadRegionDirectTest, NullDatasetIsRefused) {
    BitmapSlot slot;
    // The size and format are valid, so the null dataset alone accounts for the refusal, which is
    // a false return and an empty slot.
    EXPECT_FALSE(vlm::ReadRegionDirect(slot, nullptr, lock, 0, 0, 4, 4, 4, 4,
                                       PixelFormat32bppARGB, nullptr));
    ExpectEmpty(slot);
}

}  // namespace
