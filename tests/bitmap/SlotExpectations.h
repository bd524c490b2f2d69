// Checks on bitmap slots shared by the slot and region-read tests.
#pragma once

#include <gtest/gtest.h>

#include "bitmap/PixelFormat.h"
#include "bitmap/BitmapSlot.h"

namespace vlmtest {

// Every field of the empty state (ownsBuffer aside, which Clear keeps).
inline void ExpectEmpty(const vlm::BitmapSlot& slot) {
    EXPECT_EQ(slot.bitmap, nullptr);
    EXPECT_EQ(slot.info.scan0, nullptr);
    EXPECT_EQ(slot.info.width, 0u);
    EXPECT_EQ(slot.info.height, 0u);
    EXPECT_EQ(slot.info.stride, 0);
    EXPECT_EQ(slot.info.pixelFormat, vlm::PixelFormat32bppARGB);
    EXPECT_EQ(slot.regionX, 0u);
    EXPECT_EQ(slot.regionY, 0u);
    EXPECT_EQ(slot.regionWidth, 0u);
    EXPECT_EQ(slot.regionHeight, 0u);
    EXPECT_EQ(slot.scaleX, 0.0);
    EXPECT_EQ(slot.scaleY, 0.0);
}

}  // namespace vlmtest
