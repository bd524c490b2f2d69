// Windows: what the exports' bitmaps are when GDI+ is not running or has no
// memory, reached through the fault countdowns: GetBmp and GetFullBitmap.
#include <gtest/gtest.h>

#include "bitmap/GdiplusBitmap.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// Countdowns make either the creation of the native GDI+ image or the allocation of the bitmap
// object fail, and the tests compare what GetBmp and GetFullBitmap then return. A failed creation
// still gives an object that carries the error status, while a failed allocation gives null. The
// countdowns outlive a test, so TearDown switches both off.
class GdiplusUnavailable : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        settings.Set(kUseTmpFilesForProxyImages, L"0");
        path = dir.File("rgb.tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(path, 30, 20, GDT_Byte,
                                        {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
                                        [](int band, int x, int y) { return band * 50 + x + y; }));
        name = Wide(path);
    }
    void TearDown() override {
        // Done here as well as in the tests, because a failed ASSERT leaves a test before its own
        // reset.
        detail::SetGdipAllocFailAfter(-1);
        detail::SetGdipCreateFailAfter(-1);
        JoinWorker();
    }

    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    std::string path;
    std::wstring name;
};

TEST_F(GdiplusUnavailable, NotStartedGivesObjectsWithTheFailureAndNoNativeImage) {
    // Stays in force to the end of the test, so it covers both the GetBmp and the GetFullBitmap
    // call.
    detail::SetGdipCreateFailAfter(0);
    bool flag = false;
    Gdiplus::Bitmap* described = GetBmp(name.c_str(), &flag);
    ASSERT_NE(described, nullptr);
    EXPECT_TRUE(flag);
    EXPECT_EQ(described->GetNativeImage(), nullptr);
    EXPECT_EQ(described->GetLastStatus(), Gdiplus::GdiplusNotInitialized);
    delete described;

    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    const float seen[2] = {30.0f, 20.0f};
    float size[2] = {};
    bool twoColour = true, trailing = false;
    PixelBufferInfo* info = nullptr;
    Gdiplus::Bitmap* full = GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->GetNativeImage(), nullptr);
    EXPECT_EQ(full->GetLastStatus(), Gdiplus::GdiplusNotInitialized);
    // The pixels are read all the same: 30 x 20 RGB (stride 92), first pixel
    // red 0, green 50, blue 100 (bands 0-based), blue first in memory.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->width, 30u);
    // 30 pixels x 3 bytes = 90, padded to a multiple of 4.
    EXPECT_EQ(info->stride, 92);
    ASSERT_NE(info->scan0, nullptr);
    EXPECT_EQ(info->scan0[0], 100);
    EXPECT_EQ(info->scan0[1], 50);
    EXPECT_EQ(info->scan0[2], 0);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(GdiplusUnavailable, NoMemoryGivesNull) {
    detail::SetGdipAllocFailAfter(0);
    bool flag = true;
    EXPECT_EQ(GetBmp(name.c_str(), &flag), nullptr);
    EXPECT_FALSE(flag);

    // Registering succeeds with the fault still active; only the request for a bitmap below fails.
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    const float seen[2] = {30.0f, 20.0f};
    float size[2] = {};
    bool twoColour = true, trailing = false;
    PixelBufferInfo* info = nullptr;
    EXPECT_EQ(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    detail::SetGdipAllocFailAfter(-1);
    // With memory again, the same request is served.
    Gdiplus::Bitmap* full = GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing);
    ASSERT_NE(full, nullptr);
    // The earlier failure was not remembered: the entry stayed registered and builds its bitmap on
    // the next request.
    EXPECT_EQ(full->GetLastStatus(), Gdiplus::Ok);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
