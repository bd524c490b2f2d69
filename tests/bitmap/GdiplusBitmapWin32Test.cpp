// Bitmap objects on Windows, against the system's GDI+: the buffer is used in
// place, deletion and cloning through Microsoft's virtual table slots, failed
// creation, GDI+ not started and allocator failure.
#include "bitmap/GdiplusBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitmap/PixelFormat.h"

// The few GDI+ entry points the test needs besides the unit's own.
extern "C" {
// Returns a GDI+ status, where 0 means success. The colour comes back as 0xAARRGGBB whatever the
// bitmap's own format is.
__declspec(dllimport) int __stdcall GdipBitmapGetPixel(Gdiplus::GpImage* bitmap, int x, int y,
                                                       uint32_t* argb);
__declspec(dllimport) int __stdcall GdipGetImageWidth(Gdiplus::GpImage* image, uint32_t* width);
}

namespace {

constexpr int32_t kWidth = 5;
constexpr int32_t kHeight = 3;
constexpr int32_t kStride = 16;  // 5 pixels of 3 bytes padded to whole 32-bit words

// What a host built with Microsoft's compiler calls: the object's first word
// points at the slots.
using DeletingDestructor = void* (*)(void* self, unsigned int flags);
using CloneSlot = void* (*)(void* self);
// Follows the path a virtual call takes: the object's first word is the address of an array of
// function pointers. Entry 0 is the deleting destructor and entry 1 is Clone. The object must
// still be alive, since that word is read from it.
void* const* SlotsOf(const void* object) { return *static_cast<void* const* const*>(object); }
// Bit 0 of the flags asks the destructor to free the object's memory as well, which is what a
// delete expression in the host passes.
void HostDelete(void* object) {
    reinterpret_cast<DeletingDestructor>(SlotsOf(object)[0])(object, 1);
}
// The object goes in as an ordinary first argument, which on 64-bit Windows is how a member
// function receives its this pointer.
void* HostClone(void* object) { return reinterpret_cast<CloneSlot>(SlotsOf(object)[1])(object); }
// The flat GDI+ functions take non-const handles even for queries. The cast is used here only for
// calls that read.
Gdiplus::GpImage* Native(const Gdiplus::Image* image) {
    return const_cast<Gdiplus::GpImage*>(image->GetNativeImage());
}

// GDI+ runs for the whole program (tests/support/GdiplusEnvironmentWin32Test.cpp).
class GdiplusBitmapWin32 : public ::testing::Test {
protected:
    // Both counters are process-wide: one makes object allocation fail, the other the creation of
    // the native image. A test that stops early would otherwise leave them armed for the next one.
    void TearDown() override {
        vlm::detail::SetGdipAllocFailAfter(-1);
        vlm::detail::SetGdipCreateFailAfter(-1);
    }

    // GDI+ works directly on this memory, so it has to outlive the bitmaps over it. As a fixture
    // member it is destroyed after the test body has ended.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kStride * kHeight, 0);
};

TEST_F(GdiplusBitmapWin32, StandsOverTheBufferAndSeesLaterWrites) {
    auto* bitmap =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->GetLastStatus(), Gdiplus::Ok);
    PixelBufferInfo info{};
    ASSERT_TRUE(vlm::DescribeBitmapObject(bitmap, &info));
    EXPECT_EQ(info.width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(info.height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(info.stride, kStride);
    EXPECT_EQ(info.pixelFormat, vlm::PixelFormat24bppRGB);
    EXPECT_EQ(info.scan0, pixels.data());

    // Row 1, pixel 2: blue, green, red in memory.
    uint8_t* pixel = pixels.data() + kStride + 2 * 3;
    // Little-endian order turns the bytes 33 22 11 into 0x112233, and a format without alpha reads
    // as opaque, hence 0xFF112233. GDI+ itself does the reading, which proves that it sees writes
    // made after creation.
    pixel[0] = 0x33;
    pixel[1] = 0x22;
    pixel[2] = 0x11;
    uint32_t argb = 0;
    ASSERT_EQ(GdipBitmapGetPixel(Native(bitmap), 2, 1, &argb), 0);
    EXPECT_EQ(argb, 0xFF112233u);
    delete bitmap;
}

TEST_F(GdiplusBitmapWin32, HasMicrosoftsLayout) {
    auto* bitmap =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat32bppARGB, pixels.data());
    ASSERT_NE(bitmap, nullptr);
    // The expected layout is the slot pointer in word 0, the native image in word 1 and the status
    // at byte 16, directly after two 8-byte pointers. It therefore holds for 64-bit builds only.
    // Adding a field or virtual function ahead of these would break hosts that rely on the
    // offsets.
    const auto* words = reinterpret_cast<const uintptr_t*>(bitmap);
    EXPECT_EQ(words[1], reinterpret_cast<uintptr_t>(bitmap->GetNativeImage()));
    // Starts at a value other than success, so that the check depends on what is really stored in
    // the object.
    int32_t status = -1;
    std::memcpy(&status, reinterpret_cast<const uint8_t*>(bitmap) + 16, sizeof status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(SlotsOf(bitmap)[0], nullptr);
    EXPECT_NE(SlotsOf(bitmap)[1], nullptr);
    HostDelete(bitmap);
}

TEST_F(GdiplusBitmapWin32, SlotZeroDestroysAndFreesOnlyWhenAsked) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> before = pixels;
    auto* bitmap =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    ASSERT_NE(bitmap, nullptr);
    // Flags 0, as an explicit destructor call: the native image goes, the
    // object's memory stays for its owner to free.
    void* self = bitmap;
    // The destructor hands back the object's address, as Microsoft's convention has it.
    EXPECT_EQ(reinterpret_cast<DeletingDestructor>(SlotsOf(self)[0])(self, 0), self);
    // The destructor has already run, so a delete expression would run it twice. The class's own
    // operator delete is named because the memory came from the class's matching operator new.
    Gdiplus::Image::operator delete(self);
    EXPECT_EQ(pixels, before);

    bitmap = new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    ASSERT_NE(bitmap, nullptr);
    // Flag 1 does both steps at once, so nothing is left to free. The pixels have to survive this
    // way as well.
    HostDelete(bitmap);
    EXPECT_EQ(pixels, before);
}

TEST_F(GdiplusBitmapWin32, SlotOneClonesIntoAnObjectOfTheSameKind) {
    pixels[0] = 0x44;  // pixel 0, blue
    auto* source =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    ASSERT_NE(source, nullptr);
    auto* clone = static_cast<Gdiplus::Image*>(HostClone(source));
    ASSERT_NE(clone, nullptr);
    // Sharing the slot table means that the host can delete or clone the clone through the same
    // two entries.
    EXPECT_EQ(SlotsOf(clone), SlotsOf(source));
    EXPECT_EQ(clone->GetLastStatus(), Gdiplus::Ok);
    ASSERT_NE(clone->GetNativeImage(), nullptr);
    EXPECT_NE(clone->GetNativeImage(), source->GetNativeImage());
    uint32_t width = 0;
    // The width is asked of GDI+ and not of the wrapper, which shows that the clone's handle is a
    // working image.
    EXPECT_EQ(GdipGetImageWidth(Native(clone), &width), 0);
    EXPECT_EQ(width, static_cast<uint32_t>(kWidth));
    uint32_t argb = 0;
    ASSERT_EQ(GdipBitmapGetPixel(Native(clone), 0, 0, &argb), 0);
    // Only the blue byte of pixel 0 is set, to 0x44. Opaque alpha is added on reading, which gives
    // 0xFF000044.
    EXPECT_EQ(argb, 0xFF000044u);
    HostDelete(clone);
    // The source and its buffer are untouched by the clone's deletion.
    ASSERT_EQ(GdipBitmapGetPixel(Native(source), 0, 0, &argb), 0);
    EXPECT_EQ(argb, 0xFF000044u);
    EXPECT_EQ(pixels[0], 0x44);

    // With the next object allocation failing, Clone gives null and leaves the source's native
    // image in place.
    vlm::detail::SetGdipAllocFailAfter(0);
    EXPECT_EQ(source->Clone(), nullptr);
    vlm::detail::SetGdipAllocFailAfter(-1);
    EXPECT_NE(source->GetNativeImage(), nullptr);
    delete source;
}

TEST_F(GdiplusBitmapWin32, DescriptionsCloneWithoutReadingTheirPlaceholder) {
    // 3000 x 2000 ARGB: 24,000,000 bytes described over 128. A deep copy
    // would read far past the placeholder and fault.
    const int32_t width = 3000, height = 2000, stride = 3000 * 4;
    auto* description = new Gdiplus::Bitmap(width, height, stride, vlm::PixelFormat32bppARGB,
                                            vlm::DescriptionPlaceholder());
    ASSERT_NE(description, nullptr);
    ASSERT_EQ(description->GetLastStatus(), Gdiplus::Ok);
    auto* clone = static_cast<Gdiplus::Image*>(HostClone(description));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(SlotsOf(clone), SlotsOf(description));
    // Although both describe the same placeholder, each has a native image of its own, so the two
    // can be deleted in either order.
    EXPECT_NE(clone->GetNativeImage(), description->GetNativeImage());
    PixelBufferInfo info{};
    ASSERT_TRUE(vlm::DescribeBitmapObject(clone, &info));
    EXPECT_EQ(info.width, static_cast<uint32_t>(width));
    EXPECT_EQ(info.height, static_cast<uint32_t>(height));
    EXPECT_EQ(info.stride, stride);
    EXPECT_EQ(info.pixelFormat, vlm::PixelFormat32bppARGB);
    EXPECT_EQ(info.scan0, vlm::DescriptionPlaceholder());
    HostDelete(clone);
    // The same clone is made by a C++ virtual call, so the slot the host uses and the one this
    // compiler uses are both covered.
    Gdiplus::Image* second = description->Clone();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(vlm::DescribeBitmapObject(second, &info));
    delete second;
    HostDelete(description);
}

TEST_F(GdiplusBitmapWin32, FailedCreationsYieldAnObjectWithoutNativeImage) {
    struct Case {
        const char* what;
        int32_t width;
        int32_t height;
        bool nullPixels;
        bool gdiplusStopped;
    };
    const std::vector<Case> cases = {{"zero width", 0, kHeight, false, false},
                                     {"zero height", kWidth, 0, false, false},
                                     {"negative width", -1, kHeight, false, false},
                                     {"GDI+ not started", kWidth, kHeight, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for every case: 0 makes the next native creation fail as if GDI+ were not
        // running, and -1 leaves creation to the system.
        vlm::detail::SetGdipCreateFailAfter(c.gdiplusStopped ? 0 : -1);
        auto* bitmap = new Gdiplus::Bitmap(c.width, c.height, kStride, vlm::PixelFormat24bppRGB,
                                           c.nullPixels ? nullptr : pixels.data());
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->GetNativeImage(), nullptr);
        EXPECT_NE(bitmap->GetLastStatus(), Gdiplus::Ok);
        // The exact status is required just for this case. The impossible sizes only have to give
        // something other than Ok.
        if (c.gdiplusStopped) {
            EXPECT_EQ(bitmap->GetLastStatus(), Gdiplus::GdiplusNotInitialized);
        }
        PixelBufferInfo info{};
        // Without a native image there is nothing to describe, so callers must check the result
        // before they use the info.
        EXPECT_FALSE(vlm::DescribeBitmapObject(bitmap, &info));
        // A clone of it carries the failure; both delete soundly.
        auto* clone = static_cast<Gdiplus::Image*>(HostClone(bitmap));
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->GetNativeImage(), nullptr);
        EXPECT_NE(clone->GetLastStatus(), Gdiplus::Ok);
        HostDelete(clone);
        HostDelete(bitmap);
    }
}

TEST_F(GdiplusBitmapWin32, AllocatorFailureYieldsNull) {
    // The count allows one object. The second new yields null and builds nothing, so only the
    // first needs deleting.
    vlm::detail::SetGdipAllocFailAfter(1);
    auto* first =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    auto* second =
        new Gdiplus::Bitmap(kWidth, kHeight, kStride, vlm::PixelFormat24bppRGB, pixels.data());
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    delete first;
}

}  // namespace
