// Bitmap objects over external pixel buffers: what they refer to, deletion,
// failed creation, allocator failure and cloning.
#include "bitmap/GdiplusBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"

namespace {

// The odd width makes a row 15 bytes of pixels and one of padding, so offsets that ignore the
// stride land on the wrong byte from row 1 on.
constexpr int32_t kWidth = 5;
constexpr int32_t kHeight = 3;
// 5 pixels of 3 bytes padded to whole 32-bit words.
constexpr int32_t kStride = 16;

// Each test gets its own zeroed 48-byte buffer. It is a member, so it outlives the bitmap objects
// that a test body creates over it.
class GdiplusBitmap : public ::testing::Test {
protected:
    // The failure counter is shared by the whole process, and a failed ASSERT leaves a test before
    // its own reset. Switching it off here keeps later tests from inheriting it.
    void TearDown() override { vlm::detail::SetGdipAllocFailAfter(-1); }
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kStride * kHeight, 0);
};

TEST_F(GdiplusBitmap, RecordsTheBufferAndSeesLaterWrites) {
    ASSERT_EQ(vlm::RowStride(vlm::PixelFormat24bppRGB, kWidth), static_cast<uint64_t>(kStride));
    std::unique_ptr<Gdiplus::Bitmap> bitmap(new Gdiplus::Bitmap(
        kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data()));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetLastStatus(), Gdiplus::Ok);
    const Gdiplus::GpImage* native = bitmap->GetNativeImage();
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(native->height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(native->stride, kStride);
    EXPECT_EQ(native->pixelFormat, vlm::PixelFormat24bppRGB);
    EXPECT_EQ(native->scan0, pixels.data());
    // The offset is 16 + 3 = 19: one full stride, then one 3-byte pixel. The write comes after
    // construction, so an object holding a copy of the pixels would still show 0 here.
    pixels[kStride + 3] = 0xAB;  // row 1, pixel 1, blue
    EXPECT_EQ(native->scan0[kStride + 3], 0xAB);
}

TEST_F(GdiplusBitmap, DeletingLeavesTheBufferIntact) {
    // Multiplying by 7 gives all 48 bytes different values (entry 36 is 252, entry 37 wraps to 3),
    // so a cleared, filled or shifted buffer cannot pass the comparison.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> before = pixels;
    Gdiplus::Image* image =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    ASSERT_NE(image, nullptr);
    delete image;  // through the base, as the host deletes
    EXPECT_EQ(pixels, before);

    // The other order: the owner frees the buffer first, the object goes later.
    uint8_t* owned = vlm::AllocatePixelBuffer(kStride * kHeight);
    ASSERT_NE(owned, nullptr);
    auto* bitmap = new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, owned);
    // From here on the object holds a dangling pixel pointer. Deleting it next is valid only as
    // long as the destructor neither reads nor frees the pixels.
    vlm::FreePixelBuffer(owned);
    delete bitmap;
}

// Creation reports failure through the object and not through a null pointer: the caller still
// receives something to delete, and has to look at the native image or the status.
TEST_F(GdiplusBitmap, ImpossibleValuesYieldAnObjectWithoutNativeImage) {
    struct Case {
        int32_t width;
        int32_t height;
        bool nullPixels;
    };
    const std::vector<Case> cases = {{0, kHeight, false}, {kWidth, 0, false},
                                     {-1, kHeight, false}, {kWidth, kHeight, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " null " << c.nullPixels);
        auto* bitmap = new Gdiplus::Bitmap(c.width, c.height, kStride, vlm::PixelFormat24bppRGB,
                                           c.nullPixels ? nullptr : pixels.data());
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->GetNativeImage(), nullptr);
        EXPECT_NE(bitmap->GetLastStatus(), Gdiplus::Ok);
        delete bitmap;
    }
}

TEST_F(GdiplusBitmap, AllocatorFailureYieldsNull) {
    // One allocation succeeds and the next one fails. The second expression then gives null with
    // the constructor skipped, which the language grants only to an operator new declared as
    // non-throwing.
    vlm::detail::SetGdipAllocFailAfter(1);
    std::unique_ptr<Gdiplus::Bitmap> first(
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data()));
    std::unique_ptr<Gdiplus::Bitmap> second(
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data()));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    // The third creation shows that the failure does not stick once the counter is off.
    vlm::detail::SetGdipAllocFailAfter(-1);
    std::unique_ptr<Gdiplus::Bitmap> third(
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data()));
    EXPECT_NE(third, nullptr);
}

TEST_F(GdiplusBitmap, CloneIsAnImageOwnedByTheCaller) {
    pixels[0] = 0x11;
    auto* source =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat32bppARGB, pixels.data());
    ASSERT_NE(source, nullptr);
    Gdiplus::Image* clone = source->Clone();
    ASSERT_NE(clone, nullptr);
    // In this build the clone is a plain Image, so callers must keep it by its base type and
    // cannot cast it back to Bitmap.
    EXPECT_EQ(dynamic_cast<Gdiplus::Bitmap*>(clone), nullptr);
    EXPECT_EQ(clone->GetLastStatus(), Gdiplus::Ok);
    ASSERT_NE(clone->GetNativeImage(), nullptr);
    // Separate native images are what let the clone be deleted below while the source keeps its
    // own.
    EXPECT_NE(clone->GetNativeImage(), source->GetNativeImage());
    EXPECT_EQ(clone->GetNativeImage()->width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(clone->GetNativeImage()->pixelFormat, vlm::PixelFormat32bppARGB);
    delete clone;
    ASSERT_NE(source->GetNativeImage(), nullptr);
    EXPECT_EQ(source->GetNativeImage()->scan0, pixels.data());
    EXPECT_EQ(pixels[0], 0x11);

    // Zero makes the very next allocation fail. Clone then returns null, so its callers need a
    // null check, and the source stays usable.
    vlm::detail::SetGdipAllocFailAfter(0);
    EXPECT_EQ(source->Clone(), nullptr);
    vlm::detail::SetGdipAllocFailAfter(-1);
    EXPECT_NE(source->GetNativeImage(), nullptr);
    delete source;
}

TEST_F(GdiplusBitmap, CloneOfAFailedCreationCarriesTheFailure) {
    std::unique_ptr<Gdiplus::Bitmap> failed(
        new Gdiplus::Bitmap(0, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data()));
    ASSERT_NE(failed, nullptr);
    std::unique_ptr<Gdiplus::Image> clone(failed->Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetNativeImage(), nullptr);
    EXPECT_NE(clone->GetLastStatus(), Gdiplus::Ok);
    // The clone repeats the very status of the source, not just some failure.
    EXPECT_EQ(failed->GetLastStatus(), clone->GetLastStatus());
}

}  // namespace
