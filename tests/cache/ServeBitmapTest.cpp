// Region extraction at display scale: read scale and bitmap size, reuse of
// cached bitmaps within the tolerance, the slot queue, clip arithmetic and
// refusals of bad requests.
#include "cache/ServeBitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// A registered 3000 x 2000 gray image served without a pyramid.
class ExtractRegionTest : public ::testing::Test {
protected:
    // The setting goes in before DoInitBitmap, so the image gets no pyramid and requests are
    // served from the file or from an earlier bitmap. The wait ensures that no worker is still
    // busy with the image when the tests look at its entry.
    void SetUp() override {
        vlmtest::EnsureGdal();
        settings.Set(kUseTmpFilesForProxyImages, L"0");
        const std::string path = dir.File("image.tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(path, 3000, 2000, GDT_Byte, {GCI_GrayIndex},
                                        [](int, int x, int y) { return (x * 7 + y * 3) % 251; }));
        name = Wide(path);
        ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
        JoinWorker();
        entry = FindEntry(name.c_str());
    }
    // Runs before `dir` and `settings` are destroyed, so the image is released while its file
    // still exists.
    void TearDown() override { EXPECT_TRUE(FreeBitmap(name.c_str())); }

    // Asks for the whole image at a display size of width x height. A refused request gives null
    // and, when `size` is passed, 0 x 0, the value bitmapSize started with.
    Gdiplus::Bitmap* Full(float width, float height, float* size = nullptr) {
        const float seen[2] = {width, height};
        float bitmapSize[2] = {};
        bool twoColour = true, trailing = true;
        PixelBufferInfo* info = nullptr;
        Gdiplus::Bitmap* bitmap =
            GetFullBitmap(name.c_str(), seen, bitmapSize, &twoColour, &info, &trailing);
        if (size != nullptr) {
            size[0] = bitmapSize[0];
            size[1] = bitmapSize[1];
        }
        return bitmap;
    }

    // `placement` holds x, y, width and height of the returned bitmap's region within the scaled
    // whole image, whose size is `fullSize`.
    struct Rect {
        Gdiplus::Bitmap* bitmap;
        float fullSize[2];
        float placement[4];
        PixelBufferInfo* info;
    };
    Rect Clip(float seenWidth, float seenHeight, float x, float y, float w, float h) {
        const float seen[2] = {seenWidth, seenHeight};
        const float clip[4] = {x, y, w, h};
        Rect r{};
        bool twoColour = true, trailing = true;
        r.bitmap = ExtractImageRect(name.c_str(), seen, clip, r.fullSize, r.placement, &twoColour,
                                    &r.info, &trailing);
        return r;
    }

    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    std::wstring name;
    ImageCache* entry = nullptr;
};

TEST_F(ExtractRegionTest, ReadScaleIsTheSinglePrecisionQuotientRoundedUp) {
    float size[2];
    Gdiplus::Bitmap* bitmap = Full(1000.0f, 667.0f, size);
    ASSERT_NE(bitmap, nullptr);
    // 1000 / 3000 in single precision is 0.3333333432674408..., so the width
    // is ceil(1000.0000298) = 1001; 667 / 2000 gives exactly 667 rows.
    const double kx = static_cast<double>(1000.0f / 3000.0f);
    EXPECT_EQ(size[0], static_cast<float>(std::ceil(3000 * kx)));
    EXPECT_EQ(size[0], 1001.0f);
    EXPECT_EQ(size[1], 667.0f);
    const BitmapSlot& slot = entry->slots[4];
    EXPECT_EQ(slot.bitmap, bitmap);
    // The slot records the scale really reached, 1001 / 3000, not the 1000 / 3000 asked for; later
    // requests are measured against it.
    EXPECT_EQ(slot.scaleX, 1001.0 / 3000.0);
    EXPECT_EQ(slot.scaleY, 667.0 / 2000.0);
    EXPECT_EQ(Full(1000.0f, 667.0f), bitmap) << "an identical request is a cache hit";
}

TEST_F(ExtractRegionTest, CachedBitmapIsReusedWithinTheTolerance) {
    struct Case {
        float width, height;
        const wchar_t* regenCoef;  // null: the default
        bool hit;
    };
    // The ratios rx and ry are the cached bitmap's scale over the wanted one, for instance (1001 /
    // 3000) / (520 / 3000) = 1.925. Both have to be below 2 and, with no coefficient set, at least
    // 0.4995. The last case fails on one axis alone: 1001 / 2003 = 0.49975 passes, 667 / 1336 =
    // 0.49925 does not.
    const Case cases[] = {
        {520.0f, 347.0f, nullptr, true},     // rx 1.925, ry about 1.922
        {500.0f, 334.0f, nullptr, false},    // rx 2.002 is not below 2
        {2000.0f, 1334.0f, nullptr, true},   // rx 0.5005, ry 0.5 >= 0.4995
        {2000.0f, 1334.0f, L"1", false},     // needs 0.999
        {2000.0f, 1334.0f, L"0", false},     // below 1 counts as 1
        {2000.0f, 1334.0f, L"-3", false},
        {2000.0f, 1334.0f, L"abc", false},
        {2003.0f, 1336.0f, nullptr, false},  // ry about 0.49925
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Drops the bitmaps of the previous case, so that the first request below is a direct read
        // and the second meets just that one bitmap.
        ReleaseResources(name.c_str(), true);
        settings.Erase(kRegenCoef);
        Gdiplus::Bitmap* cached = Full(1000.0f, 667.0f);
        ASSERT_NE(cached, nullptr);
        uint32_t level[2] = {1, 1};
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), level),
                  static_cast<int32_t>(BitmapSource::DirectRead));
        EXPECT_EQ(level[0] + level[1], 0u);
        if (c.regenCoef != nullptr) settings.Set(kRegenCoef, c.regenCoef);
        Gdiplus::Bitmap* again = Full(c.width, c.height);
        ASSERT_NE(again, nullptr);
        // A miss does not destroy the first bitmap, as the queue has room for five. Both exist at
        // once, so different pointers reliably mean different bitmaps.
        EXPECT_EQ(again == cached, c.hit);
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), level),
                  static_cast<int32_t>(c.hit ? BitmapSource::CachedSlot : BitmapSource::DirectRead));
    }
    settings.Erase(kRegenCoef);
}

TEST_F(ExtractRegionTest, DisplaySizesBelowTheMinimumAreRefusedOrRaised) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The bound is not plain zero: 1e-11 is refused though positive, and NaN, which fails every
    // ordered comparison, has to be caught too.
    const float refused[][2] = {{0.0f, 500.0f}, {500.0f, -1.0f}, {1e-11f, 500.0f}, {nan, 500.0f},
                                {500.0f, nan}};
    for (const auto& seen : refused) {
        EXPECT_EQ(Full(seen[0], seen[1]), nullptr) << seen[0] << " x " << seen[1];
    }
    for (const BitmapSlot& slot : entry->slots) EXPECT_EQ(slot.bitmap, nullptr);
    float small[2], minimum[2];
    // Sizes under 64 are raised to 64, not refused, so the 64 x 64 request that follows asks for
    // the same scale and gets the same bitmap.
    Gdiplus::Bitmap* tiny = Full(10.0f, 10.0f, small);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(Full(64.0f, 64.0f, minimum), tiny);
    // Read as if seen 64 pixels wide: ceil(3000 * f32(64 / 3000)) and the same down.
    EXPECT_EQ(small[0], std::ceil(3000 * static_cast<double>(64.0f / 3000.0f)));
    EXPECT_EQ(small[1], std::ceil(2000 * static_cast<double>(64.0f / 2000.0f)));
    EXPECT_EQ(minimum[0], small[0]);
}

TEST_F(ExtractRegionTest, ClipsAreRoundedAndClampedToTheImage) {
    struct Case {
        float x, y, w, h;
        uint32_t regionX, regionY, regionWidth, regionHeight;
    };
    // Origins go to the nearest pixel: 10.4 becomes 10, 20.6 becomes 21. Sizes are one more than
    // the clip rounded up, so 100.2 gives 102 and 50 gives 51. The last case is cut at the image's
    // edges: 3000 - 2950 = 50 columns and 2000 - 1990 = 10 rows.
    const Case cases[] = {
        {10.4f, 20.6f, 100.2f, 50.0f, 10, 21, 102, 51},
        {-3.7f, 0.0f, 100.0f, 50.0f, 0, 0, 101, 51},   // origin raised, width kept
        {2950.0f, 1990.0f, 100.0f, 30.0f, 2950, 1990, 50, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        ReleaseResources(name.c_str(), true);
        const Rect r = Clip(3000.0f, 2000.0f, c.x, c.y, c.w, c.h);
        ASSERT_NE(r.bitmap, nullptr);
        // At full scale the placement is the region itself, less half a pixel.
        EXPECT_EQ(r.placement[0], c.regionX - 0.5f);
        EXPECT_EQ(r.placement[1], c.regionY - 0.5f);
        EXPECT_EQ(r.placement[2], static_cast<float>(c.regionWidth));
        EXPECT_EQ(r.placement[3], static_cast<float>(c.regionHeight));
        EXPECT_EQ(r.fullSize[0], 3000.0f);
        EXPECT_EQ(r.fullSize[1], 2000.0f);
        EXPECT_EQ(r.info->width, c.regionWidth);
        EXPECT_EQ(r.info->height, c.regionHeight);
    }
}

TEST_F(ExtractRegionTest, ClipsOutsideTheImageOrNotNumbersAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Pixel rows run from 0 to 1999, so y = 2000 is already outside. The others have an origin
    // past the right edge, a NaN, a negative width or an infinity.
    const float refused[][4] = {{3100.0f, 0.0f, 10.0f, 10.0f}, {0.0f, 2000.0f, 10.0f, 10.0f},
                                {nan, 0.0f, 10.0f, 10.0f},     {0.0f, 0.0f, nan, 10.0f},
                                {0.0f, 0.0f, -5.0f, 10.0f},    {inf, 0.0f, 10.0f, 10.0f},
                                {0.0f, 0.0f, 10.0f, -inf}};
    for (const auto& c : refused) {
        EXPECT_EQ(Clip(3000.0f, 2000.0f, c[0], c[1], c[2], c[3]).bitmap, nullptr)
            << c[0] << "," << c[1] << "," << c[2] << "," << c[3];
    }
    for (const BitmapSlot& slot : entry->slots) EXPECT_EQ(slot.bitmap, nullptr);
}

TEST_F(ExtractRegionTest, SubRegionOfACachedSlotIsAHitWithTheLargerPlacement) {
    const Rect large = Clip(1500.0f, 1000.0f, 100.0f, 100.0f, 800.0f, 600.0f);
    ASSERT_NE(large.bitmap, nullptr);
    const Rect inner = Clip(1500.0f, 1000.0f, 200.0f, 200.0f, 100.0f, 100.0f);
    EXPECT_EQ(inner.bitmap, large.bitmap);
    // The placement has to describe the bitmap that is returned, not the clip asked for; otherwise
    // the caller would draw the larger bitmap in the smaller one's place.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(inner.placement[i], large.placement[i]);
    // Half scale: 801 x 601 source pixels at (100, 100) become 401 x 301.
    const double scaleX = std::ceil(801 * 0.5) / 801.0;
    EXPECT_EQ(inner.placement[0], static_cast<float>(100 * scaleX - 0.5));
    EXPECT_EQ(inner.placement[2], static_cast<float>(801 * scaleX));
}

TEST_F(ExtractRegionTest, WithoutPyramidTheSixthMissDestroysTheFirstBitmap) {
    std::vector<Gdiplus::Bitmap*> bitmaps;
    for (int i = 0; i < 6; ++i) {
        // Each region is 51 wide and they start 100 apart, so no earlier bitmap covers a later
        // clip and every request is a miss.
        bitmaps.push_back(Clip(3000.0f, 2000.0f, 100.0f * i, 0.0f, 50.0f, 50.0f).bitmap);
        ASSERT_NE(bitmaps.back(), nullptr);
    }
    // The newest sits at the end of the queue; the oldest has gone.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entry->slots[i].bitmap, bitmaps[i + 1]);
    EXPECT_EQ(Clip(3000.0f, 2000.0f, 100.0f, 0.0f, 50.0f, 50.0f).bitmap, bitmaps[1]);
}

TEST(ExtractRegionPyramid, WithAPublishedProxyEveryMissReplacesTheSingleBitmap) {
    vlmtest::EnsureGdal();
    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;  // proxies on; the image is too small for one
    const std::string path = dir.File("small.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 300, 200, GDT_Byte, {GCI_GrayIndex},
                                    [](int, int x, int) { return x % 256; }));
    const std::wstring name = Wide(path);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    // The worker publishes a proxy even for an image too small for a pyramid, so readyProxy may be
    // checked only after it has finished.
    JoinWorker();
    ImageCache* entry = FindEntry(name.c_str());
    float progress = 0.0f;
    EXPECT_EQ(GetProxyState(name.c_str(), &progress),
              static_cast<int32_t>(ProxyState::WithoutPyramid));
    ASSERT_NE(entry->readyProxy, nullptr);
    EXPECT_FALSE(entry->readyProxy->IsValid());
    const float seen[2] = {300.0f, 200.0f};
    for (int i = 0; i < 3; ++i) {
        // Regions of 21 columns at 0, 10 and 20 overlap, but none contains the next, so each
        // request misses.
        const float clip[4] = {10.0f * i, 0.0f, 20.0f, 20.0f};
        float fullSize[2], placement[4];
        bool twoColour, trailing;
        PixelBufferInfo* info = nullptr;
        Gdiplus::Bitmap* bitmap = ExtractImageRect(name.c_str(), seen, clip, fullSize, placement,
                                                   &twoColour, &info, &trailing);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(entry->slots[0].bitmap, bitmap);
        // With a published proxy the bitmaps do not queue up: the new one goes to slot 0 and the
        // others stay empty, even though this proxy is invalid.
        for (int j = 1; j < 5; ++j) EXPECT_EQ(entry->slots[j].bitmap, nullptr);
    }
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST(ExtractRegionLimits, BitmapsOfTwoGigabytesOrMoreAreRefused) {
    vlmtest::EnsureGdal();
    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    settings.Set(kUseTmpFilesForProxyImages, L"0");
    const std::string path = dir.File("huge.tif");
    // 2 bytes per pixel: 33,000 x 33,000 needs 2,178,000,000 bytes.
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 33000, 33000, GDT_Byte, {GCI_GrayIndex}, nullptr, true));
    const std::wstring name = Wide(path);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    const float seen[2] = {33000.0f, 33000.0f};
    float size[2] = {-1.0f, -1.0f};
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    // 2,178,000,000 is over 2^31 = 2,147,483,648, so the whole image at full scale is refused.
    EXPECT_EQ(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    EXPECT_EQ(size[0], -1.0f) << "outputs stay untouched on failure";
    // The limit applies to the bitmap, not to the image: at a hundredth of the scale about 330 x
    // 330 pixels, some 218,000 bytes, are enough, and the earlier refusal has not spoiled the
    // entry.
    const float small[2] = {330.0f, 330.0f};
    EXPECT_NE(GetFullBitmap(name.c_str(), small, size, &twoColour, &info, &trailing), nullptr);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
