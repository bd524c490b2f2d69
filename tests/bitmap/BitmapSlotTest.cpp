// Bitmap slots: the empty state, clearing with and without buffer ownership,
// containment edges and moves that leave the source empty.
#include "bitmap/BitmapSlot.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "bitmap/SlotExpectations.h"

namespace {

using vlm::BitmapSlot;
using vlm::PixelFormat24bppRGB;
using vlm::PixelFormat32bppARGB;

using vlmtest::ExpectEmpty;

// Fills a slot as a read does: a 24-bit 5 x 3 bitmap over `buffer`, or over
// a buffer of its own when `buffer` is null.
void Fill(BitmapSlot& slot, uint8_t* buffer = nullptr) {
    const int32_t stride = 16;
    slot.ownsBuffer = buffer == nullptr;
    if (buffer == nullptr) buffer = vlm::AllocatePixelBuffer(uint64_t{stride} * 3);
    ASSERT_NE(buffer, nullptr);
    slot.info = PixelBufferInfo{5, 3, stride, PixelFormat24bppRGB, buffer, 0};
    slot.bitmap = new Gdiplus::Bitmap(5, 3, stride, PixelFormat24bppRGB, buffer);
    ASSERT_NE(slot.bitmap, nullptr);
    slot.regionX = 10;
    slot.regionY = 20;
    slot.regionWidth = 30;
    slot.regionHeight = 40;
    slot.SetScale(5.0 / 30, 3.0 / 40);
}

TEST(BitmapSlot, StartsEmptyAndOwningItsBuffer) {
    BitmapSlot slot;
    ExpectEmpty(slot);
    EXPECT_TRUE(slot.ownsBuffer);
}

TEST(BitmapSlot, ClearEmptiesAndIsIdempotent) {
    BitmapSlot slot;
    Fill(slot);
    EXPECT_EQ(slot.scaleX, 5.0 / 30);
    EXPECT_EQ(slot.scaleY, 3.0 / 40);
    slot.Clear();
    ExpectEmpty(slot);
    EXPECT_TRUE(slot.ownsBuffer);
    slot.Clear();
    ExpectEmpty(slot);
    EXPECT_TRUE(slot.ownsBuffer);

    BitmapSlot never;
    never.Clear();
    ExpectEmpty(never);
}

TEST(BitmapSlot, ClearLeavesABufferItDoesNotOwn) {
    std::vector<uint8_t> memory(48, 0x6E);
    BitmapSlot slot;
    Fill(slot, memory.data());
    ASSERT_FALSE(slot.ownsBuffer);
    slot.Clear();
    ExpectEmpty(slot);
    EXPECT_FALSE(slot.ownsBuffer);  // the flag is the filler's to set again
    EXPECT_EQ(memory, std::vector<uint8_t>(48, 0x6E));
}

TEST(BitmapSlot, ClearResetsThePixelFormatToArgb) {
    BitmapSlot slot;
    Fill(slot);
    ASSERT_EQ(slot.info.pixelFormat, PixelFormat24bppRGB);
    slot.Clear();
    EXPECT_EQ(slot.info.pixelFormat, PixelFormat32bppARGB);
}

TEST(BitmapSlot, ContainsHonoursEveryEdge) {
    struct Case { uint32_t x, y, w, h; bool inside; };
    // The slot covers columns 10..39 and rows 20..59.
    const Case cases[] = {
        {10, 20, 30, 40, true},   // the region itself
        {10, 20, 31, 40, false},  // one pixel more to the right
        {10, 20, 30, 41, false},  // one pixel more below
        {11, 20, 30, 40, false},  // shifted right past the edge
        {9, 20, 30, 40, false},   // starts one pixel left
        {10, 19, 30, 40, false},  // starts one pixel above
        {9, 20, 1, 1, false},
        {15, 25, 10, 10, true},   // well inside
        {39, 59, 1, 1, true},     // the last pixel
        {40, 60, 0, 0, true},     // empty at the far corner
        {40, 20, 1, 1, false},
    };
    BitmapSlot slot;
    slot.regionX = 10;
    slot.regionY = 20;
    slot.regionWidth = 30;
    slot.regionHeight = 40;
    for (const Case& c : cases)
        EXPECT_EQ(slot.Contains(c.x, c.y, c.w, c.h), c.inside)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    // It does not look at the bitmap: an empty slot contains the empty region.
    BitmapSlot empty;
    EXPECT_TRUE(empty.Contains(0, 0, 0, 0));
    EXPECT_FALSE(empty.Contains(0, 0, 1, 1));
}

TEST(BitmapSlot, MovesLeaveTheSourceEmpty) {
    BitmapSlot source;
    Fill(source);
    Gdiplus::Bitmap* bitmap = source.bitmap;
    uint8_t* buffer = source.info.scan0;

    BitmapSlot constructed(std::move(source));
    ExpectEmpty(source);
    EXPECT_TRUE(source.ownsBuffer);
    EXPECT_EQ(constructed.bitmap, bitmap);
    EXPECT_EQ(constructed.info.scan0, buffer);
    EXPECT_EQ(constructed.info.width, 5u);
    EXPECT_EQ(constructed.regionHeight, 40u);
    EXPECT_EQ(constructed.scaleY, 3.0 / 40);
    EXPECT_TRUE(constructed.ownsBuffer);

    // Assigning over a filled slot releases what that slot held.
    std::vector<uint8_t> memory(48, 0x11);
    BitmapSlot assigned;
    Fill(assigned, memory.data());
    assigned = std::move(constructed);
    ExpectEmpty(constructed);
    EXPECT_EQ(assigned.bitmap, bitmap);
    EXPECT_EQ(assigned.info.scan0, buffer);
    EXPECT_TRUE(assigned.ownsBuffer);
    EXPECT_EQ(memory, std::vector<uint8_t>(48, 0x11));

    BitmapSlot& same = assigned;
    assigned = std::move(same);
    EXPECT_EQ(assigned.bitmap, bitmap);
    EXPECT_EQ(assigned.info.scan0, buffer);
}

}  // namespace
