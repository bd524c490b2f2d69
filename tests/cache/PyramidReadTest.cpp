// Bitmaps served from a built pyramid equal, byte for byte, the area average
// of the full-resolution pixels computed here independently, for every pixel
// format; and the level walk picks the level the read scale calls for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// Channel values of one image, as packed in memory (the order the pixel
// format lays out), widened to 32 bits.
struct Raster {
    int width = 0, height = 0, channels = 0;
    std::vector<uint32_t> samples;
    uint32_t& At(int x, int y, int c) {
        return samples[(static_cast<size_t>(y) * width + x) * channels + c];
    }
};

// Area average with exact integer weights: a source pixel spans dw units
// across and dh down, a destination pixel sw by sh; the weight is the
// overlap of the two, found by walking the unit intervals.
Raster AreaAverage(Raster& src, int dw, int dh) {
    const int64_t sw = src.width, sh = src.height;
    Raster dst;
    dst.width = dw;
    dst.height = dh;
    dst.channels = src.channels;
    dst.samples.assign(static_cast<size_t>(dw) * dh * src.channels, 0);
    auto overlap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
    };
    const uint64_t total = static_cast<uint64_t>(sw * sh);
    for (int k = 0; k < dh; ++k) {
        for (int j = 0; j < dw; ++j) {
            for (int c = 0; c < src.channels; ++c) {
                uint64_t sum = 0;
                const int64_t y0 = k * sh / dh, y1 = std::min<int64_t>(sh - 1, ((k + 1) * sh) / dh);
                const int64_t x0 = j * sw / dw, x1 = std::min<int64_t>(sw - 1, ((j + 1) * sw) / dw);
                for (int64_t r = y0; r <= y1; ++r) {
                    const int64_t wy = overlap(r * dh, (r + 1) * dh, k * sh, (k + 1) * sh);
                    for (int64_t i = x0; i <= x1; ++i) {
                        const int64_t wx = overlap(i * dw, (i + 1) * dw, j * sw, (j + 1) * sw);
                        sum += static_cast<uint64_t>(wx * wy) *
                               src.At(static_cast<int>(i), static_cast<int>(r), c);
                    }
                }
                // The mean rounded to nearest, halves up, in exact integers.
                dst.At(j, k, c) = static_cast<uint32_t>((2 * sum + total) / (2 * total));
            }
        }
    }
    return dst;
}

struct Layout {
    const char* name;
    std::vector<GDALColorInterp> bands;
    uint32_t pixelFormat;
    int channels;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

double SourceValue(int band, int x, int y) { return (x * (band + 3) + y * (7 - band) + band * 40) % 256; }

// The full-resolution pixels as the band packing lays them out.
Raster Packed(const Layout& layout, int width, int height) {
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = layout.channels;
    r.samples.resize(static_cast<size_t>(width) * height * layout.channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto v = [&](int band) { return static_cast<uint32_t>(SourceValue(band, x, y)); };
            switch (layout.pixelFormat) {
                case PixelFormat16bppGrayScale: r.At(x, y, 0) = v(0) * 257; break;
                case PixelFormat24bppRGB:
                    r.At(x, y, 0) = v(2); r.At(x, y, 1) = v(1); r.At(x, y, 2) = v(0);
                    break;
                case PixelFormat32bppARGB:
                    r.At(x, y, 0) = v(2); r.At(x, y, 1) = v(1); r.At(x, y, 2) = v(0);
                    r.At(x, y, 3) = v(3);
                    break;
                default:  // CMYK bands packed as K, Y, M, C
                    r.At(x, y, 0) = v(3); r.At(x, y, 1) = v(2); r.At(x, y, 2) = v(1);
                    r.At(x, y, 3) = v(0);
                    break;
            }
        }
    }
    return r;
}

uint32_t BitmapSample(const PixelBufferInfo& info, int channels, int x, int y, int c) {
    const uint8_t* p = info.scan0 + static_cast<size_t>(y) * info.stride;
    if (info.pixelFormat == PixelFormat16bppGrayScale) return p[2 * x] | (p[2 * x + 1] << 8);
    return p[x * channels + c];
}

class PyramidReadTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        settings.Set(kMinImageSizeForUnpack, L"1000");
        // The level choice is checked with a full-resolution level too.
        settings.Set(kPyramidFullResolution, L"1");
    }
    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
};

TEST_P(PyramidReadTest, ServedBitmapsAreTheAreaAverageOfTheImage) {
    const Layout& layout = GetParam();
    const int width = 1201, height = 801;  // odd: levels of 600 x 400, 300 x 200
    const std::string path = dir.File(std::string(layout.name) + ".tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, width, height, GDT_Byte, layout.bands, SourceValue));
    const std::wstring name = Wide(path);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->pixelFormat, layout.pixelFormat);
    JoinWorker();
    float progress;
    ASSERT_EQ(GetProxyState(name.c_str(), &progress), static_cast<int32_t>(ProxyState::Ready));

    Raster full = Packed(layout, width, height);
    Raster level1 = AreaAverage(full, 600, 400);
    Raster level2 = AreaAverage(level1, 300, 200);

    struct Request {
        float seen;           // display width of the whole image
        Raster* expected;
        int x, y, w, h;       // clip in full-resolution pixels
        int lx, ly;           // its origin on the level
    };
    // 500 / 1201 wants level 1 (ratio 0.83); 260 / 1201 level 2 (0.87).
    const Request requests[] = {{500.0f, &level1, 0, 0, width, height, 0, 0},
                                {260.0f, &level2, 0, 0, width, height, 0, 0},
                                {500.0f, &level1, 101, 51, 200, 100, 50, 25}};
    for (const Request& r : requests) {
        SCOPED_TRACE(r.seen);
        ReleaseResources(name.c_str(), true);  // no reuse of the previous bitmap
        const float seen[2] = {r.seen, r.seen * height / width};
        const float clip[4] = {static_cast<float>(r.x), static_cast<float>(r.y),
                               static_cast<float>(r.w - 1), static_cast<float>(r.h - 1)};
        float fullSize[2], placement[4];
        bool twoColour, trailing;
        PixelBufferInfo* info = nullptr;
        ASSERT_NE(ExtractImageRect(name.c_str(), seen, clip, fullSize, placement, &twoColour,
                                   &info, &trailing),
                  nullptr);
        const uint32_t expectedWidth = static_cast<uint32_t>(
            std::ceil(r.w * static_cast<double>(r.expected->width) / width));
        ASSERT_EQ(info->width, expectedWidth);
        // The whole image at the bitmap's own scale (bitmap width over region width).
        EXPECT_EQ(fullSize[0], static_cast<float>(width * (static_cast<double>(expectedWidth) / r.w)));
        ASSERT_EQ(info->pixelFormat, layout.pixelFormat);
        int mismatches = 0;
        for (uint32_t y = 0; y < info->height; ++y)
            for (uint32_t x = 0; x < info->width; ++x)
                for (int c = 0; c < layout.channels; ++c)
                    mismatches += BitmapSample(*info, layout.channels, static_cast<int>(x),
                                               static_cast<int>(y), c) !=
                                  r.expected->At(r.lx + static_cast<int>(x),
                                                 r.ly + static_cast<int>(y), c);
        EXPECT_EQ(mismatches, 0);
        uint32_t level[2] = {};
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), level),
                  static_cast<int32_t>(BitmapSource::PyramidLevel));
        EXPECT_EQ(level[0], static_cast<uint32_t>(r.expected->width));
        EXPECT_EQ(level[1], static_cast<uint32_t>(r.expected->height));
        // The same request again is served by the bitmap just made.
        ASSERT_NE(ExtractImageRect(name.c_str(), seen, clip, fullSize, placement, &twoColour,
                                   &info, &trailing),
                  nullptr);
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), level),
                  static_cast<int32_t>(BitmapSource::CachedSlot));
    }
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, PyramidReadTest,
    ::testing::Values(
        Layout{"gray", {GCI_GrayIndex}, PixelFormat16bppGrayScale, 1},
        Layout{"rgb", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, PixelFormat24bppRGB, 3},
        Layout{"rgba", {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
               PixelFormat32bppARGB, 4},
        Layout{"cmyk", {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
               PixelFormat32bppCMYK, 4}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(PyramidLevelChoice, TheFirstLevelWithinTwiceTheReadScaleIsRead) {
    vlmtest::EnsureGdal();
    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    settings.Set(kPyramidFullResolution, L"1");
    // 8,000 square of 16-bit gray: levels 8000 ... 250 (scales 1 ... 1/32).
    const std::string path = dir.File("chain.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 8000, 8000, GDT_Byte, {GCI_GrayIndex}, nullptr, true));
    const std::wstring name = Wide(path);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    JoinWorker();
    ASSERT_NE(entry->readyProxy, nullptr);
    ASSERT_TRUE(entry->readyProxy->IsValid());
    struct Case {
        double readScale;
        double levelScale;  // 0.1875 reads the 2,000 level (ratio 0.75); 0.01 the 250 one
    };
    for (const Case& c : {Case{0.1875, 0.25}, Case{0.01, 0.03125}, Case{1.0, 1.0}}) {
        BitmapSlot slot;
        double kx = c.readScale, ky = c.readScale;
        const uint32_t bw = static_cast<uint32_t>(std::ceil(100 * kx));
        ASSERT_TRUE(detail::ReadRegion(slot, entry->Dataset(), entry->datasetLock,
                                       entry->readyProxy.get(), 0, 0, 100, 100, bw, bw, kx, ky,
                                       entry->pixelFormat));
        EXPECT_EQ(kx, c.levelScale);
        EXPECT_EQ(ky, c.levelScale);
        EXPECT_EQ(slot.info.width, static_cast<uint32_t>(std::ceil(100 * c.levelScale)));
    }
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
