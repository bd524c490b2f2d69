// What the stretch and nodata settings make of an image, seen through the
// registry and the bitmap requests: the settings are read once per
// registration, every bitmap and pyramid level follows them, and without them
// every byte is as before. Fixtures are written by GDAL in the test.
#include "cache/ImageCache.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "cache/WholeImageBitmap.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// An 8-bit picture in which every row holds each value 0 .. 255 (once per
// 256 columns), so that GDAL's sample of rows sees all of them.
uint32_t Picture(int x, int y, int band) {
    return static_cast<uint32_t>(x + 7 * y + 50 * band) % 256;
}

// Writes `driver`'s file of width x height with one band per interpretation,
// sample value(band, x, y), through a copy of a memory dataset (so that PNG,
// which cannot be created band by band, is written the same way).
bool WriteImage(const std::string& path, const char* driver, int width, int height,
                GDALDataType type, const std::vector<GDALColorInterp>& interps,
                const std::function<double(int, int, int)>& value, const double* noData = nullptr) {
    vlmtest::EnsureGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDataset* source = mem->Create("", width, height, static_cast<int>(interps.size()), type,
                                      nullptr);
    if (source == nullptr) return false;
    bool ok = true;
    std::vector<double> row(static_cast<size_t>(width));
    for (size_t b = 0; b < interps.size() && ok; ++b) {
        GDALRasterBand* band = source->GetRasterBand(static_cast<int>(b) + 1);
        band->SetColorInterpretation(interps[b]);
        if (noData != nullptr) band->SetNoDataValue(*noData);
        for (int y = 0; y < height && ok; ++y) {
            for (int x = 0; x < width; ++x)
                row[static_cast<size_t>(x)] = value(static_cast<int>(b), x, y);
            ok = band->RasterIO(GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0, 0,
                                nullptr) == CE_None;
        }
    }
    GDALDriver* target = GetGDALDriverManager()->GetDriverByName(driver);
    GDALDataset* copy =
        ok && target != nullptr
            ? target->CreateCopy(path.c_str(), source, FALSE, nullptr, nullptr, nullptr)
            : nullptr;
    GDALClose(GDALDataset::ToHandle(source));
    if (copy == nullptr) return false;
    GDALClose(GDALDataset::ToHandle(copy));
    return true;
}

// The bytes of one whole-image request at `display`, pixels only (no row
// tails), with the buffer's description.
struct Picture16 {
    PixelBufferInfo info{};
    std::vector<uint8_t> bytes;
    int32_t source = 0;
    const uint8_t* Pixel(uint32_t x, uint32_t y) const {
        return bytes.data() + (size_t{y} * info.width + x) * BytesPerPixel(info.pixelFormat);
    }
    uint32_t Gray(uint32_t x, uint32_t y) const {
        const uint8_t* p = Pixel(x, y);
        return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    }
};

Picture16 Request(const std::wstring& name, float width, float height) {
    Picture16 out;
    const float seen[2] = {width, height};
    float size[2] = {0, 0};
    bool twoColour = false, trailing = false;
    PixelBufferInfo* info = nullptr;
    if (GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing) == nullptr ||
        info == nullptr)
        return out;
    out.info = *info;
    const size_t rowBytes = size_t{info->width} * BytesPerPixel(info->pixelFormat);
    for (uint32_t r = 0; r < info->height; ++r) {
        const uint8_t* row = info->scan0 + size_t{r} * static_cast<size_t>(info->stride);
        out.bytes.insert(out.bytes.end(), row, row + rowBytes);
    }
    uint32_t level[2];
    out.source = GetLastBitmapSource(name.c_str(), level);
    return out;
}

// Registers, requests the whole image at its own size, frees.
Picture16 RenderOnce(const std::string& path, float width, float height) {
    const std::wstring name = Wide(path);
    if (DoInitBitmap(name.c_str()) == nullptr) return {};
    WaitForWorker();
    Picture16 picture = Request(name, width, height);
    FreeBitmap(name.c_str());
    WaitForWorker();
    return picture;
}

class ImageRenderingTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        settings.Set(kUseTmpFilesForProxyImages, L"0");
    }
    void TearDown() override {
        JoinWorker();
        EXPECT_EQ(detail::RegisteredCount(), 0u) << "a test left an image registered";
    }

    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
};

// Data types x stretch settings x file formats, gray and RGB: without the
// setting (absent or 0) the bytes of today; with the minimum and maximum the
// 8-bit picture the data was made from (16-bit gray: value x 257); with the
// percentiles a picture that correlates with the data.
TEST_F(ImageRenderingTest, DataTypesSettingsAndFileFormats) {
    struct TypeCase {
        GDALDataType type;
        double offset, scale;
    };
    const TypeCase types[] = {{GDT_UInt16, 300, 14},   {GDT_Int16, -2000, 14},
                              {GDT_UInt32, 9000, 3000}, {GDT_Int32, -70000, 500},
                              {GDT_Float32, -1.5, 0.01}, {GDT_Float64, 250, 0.5}};
    struct FormatCase {
        const char* driver;
        const char* extension;
        std::vector<GDALDataType> types;  // empty: all
    };
    const FormatCase formats[] = {{"GTiff", "tif", {}},
                                  {"PNG", "png", {GDT_UInt16}},
                                  {"HFA", "img", {GDT_UInt16, GDT_Int16, GDT_Float32}}};
    const std::vector<std::vector<GDALColorInterp>> layouts = {
        {GCI_GrayIndex}, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}};
    const int w = 256, h = 12;
    int file = 0;
    for (const FormatCase& format : formats) {
        for (const TypeCase& type : types) {
            if (!format.types.empty() &&
                std::find(format.types.begin(), format.types.end(), type.type) ==
                    format.types.end())
                continue;
            for (const auto& interps : layouts) {
                if (interps.size() == 3 && std::string(format.driver) == "HFA") continue;
                SCOPED_TRACE(std::string(format.driver) + " " + GDALGetDataTypeName(type.type) +
                             " " + std::to_string(interps.size()) + " band(s)");
                const std::string path =
                    dir.File("image" + std::to_string(file++) + "." + format.extension);
                const auto value = [&](int b, int x, int y) {
                    return type.offset + type.scale * Picture(x, y, b);
                };
                ASSERT_TRUE(WriteImage(path, format.driver, w, h, type.type, interps, value));

                settings.Erase(kStretchHighBitDepth);
                const Picture16 absent = RenderOnce(path, w, h);
                ASSERT_FALSE(absent.bytes.empty());
                settings.Set(kStretchHighBitDepth, L"0");
                EXPECT_EQ(RenderOnce(path, w, h).bytes, absent.bytes);

                settings.Set(kStretchHighBitDepth, L"2");
                const Picture16 minMax = RenderOnce(path, w, h);
                settings.Set(kStretchHighBitDepth, L"1");
                const Picture16 percentiles = RenderOnce(path, w, h);
                // One band is gray, or red where the format does not say gray.
                const bool gray = absent.info.pixelFormat == PixelFormat16bppGrayScale;
                ASSERT_EQ(minMax.info.pixelFormat, absent.info.pixelFormat);
                const bool isFloat = type.type == GDT_Float32 || type.type == GDT_Float64;
                for (size_t b = 0; b < interps.size(); ++b) {
                    std::vector<double> data, drawn;
                    int off = 0;
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            const uint32_t s = Picture(x, y, static_cast<int>(b));
                            uint32_t got, again;
                            if (gray) {
                                got = minMax.Gray(x, y);
                                again = percentiles.Gray(x, y);
                            } else {
                                got = minMax.Pixel(x, y)[2 - b];  // B, G, R
                                again = percentiles.Pixel(x, y)[2 - b];
                            }
                            const uint32_t expected = gray ? s * 257 : s;
                            const uint32_t diff = got > expected ? got - expected : expected - got;
                            if (diff > (isFloat ? (gray ? 257u : 1u) : 0u)) ++off;
                            data.push_back(value(static_cast<int>(b), x, y));
                            drawn.push_back(again);
                        }
                    }
                    EXPECT_EQ(off, 0) << "band " << b + 1;
                    EXPECT_GE(vlmtest::Correlation(data, drawn), 0.995) << "band " << b + 1;
                }
                EXPECT_NE(percentiles.bytes, absent.bytes);
            }
        }
    }
}

// The settings are read when the image is registered: a change afterwards
// does not reach its bitmaps, a new registration sees it.
TEST_F(ImageRenderingTest, SettingsAreReadOncePerRegistration) {
    const std::string path = dir.File("wide.tif");
    const double noData = 0;
    ASSERT_TRUE(WriteImage(path, "GTiff", 256, 8, GDT_UInt16, {GCI_GrayIndex},
                           [](int, int x, int y) {
                               return x == 0 && y == 0 ? 0 : 300 + 14.0 * Picture(x, y, 0);
                           },
                           &noData));
    const std::wstring name = Wide(path);
    settings.Set(kStretchHighBitDepth, L"2");
    settings.Set(kTransparentNoData, L"1");
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    settings.Set(kStretchHighBitDepth, L"0");
    settings.Set(kTransparentNoData, L"0");
    const Picture16 first = Request(name, 256, 8);
    ASSERT_EQ(first.info.pixelFormat, PixelFormat32bppARGB);
    EXPECT_EQ(first.Pixel(0, 0)[3], 0);  // the nodata pixel
    EXPECT_EQ(first.Pixel(5, 3)[3], 255);
    EXPECT_EQ(first.Pixel(5, 3)[0], Picture(5, 3, 0));  // stretched gray in B, G, R
    // A clip of it, later: the same rendering.
    const float seen[2] = {256, 8};
    const float clip[4] = {100, 2, 50, 4};
    float full[2], placement[4];
    bool twoColour = false, trailing = false;
    PixelBufferInfo* info = nullptr;
    ASSERT_NE(ExtractImageRect(name.c_str(), seen, clip, full, placement, &twoColour, &info,
                               &trailing),
              nullptr);
    EXPECT_EQ(info->pixelFormat, PixelFormat32bppARGB);
    EXPECT_EQ(info->scan0[4 * 0 + 0], Picture(100, 2, 0));
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    WaitForWorker();

    const Picture16 again = RenderOnce(path, 256, 8);
    EXPECT_EQ(again.info.pixelFormat, PixelFormat16bppGrayScale);
    EXPECT_EQ(again.Gray(5, 3), ((300 + 14 * Picture(5, 3, 0)) & 0xFF) * 257u);
}

// The statistics run on a thread of their own: registration returns while
// they are held, and a request made meanwhile on another host thread waits
// for them and gets the stretched picture, never the plain one.
TEST_F(ImageRenderingTest, StatisticsRunOffTheHostsThreadsAndRequestsWaitForThem) {
    const std::string path = dir.File("wide.tif");
    ASSERT_TRUE(WriteImage(path, "GTiff", 256, 8, GDT_UInt16, {GCI_GrayIndex},
                           [](int, int x, int y) { return 300 + 14.0 * Picture(x, y, 0); }));
    settings.Set(kStretchHighBitDepth, L"2");
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, requestWaits = false, requestDone = false;
    std::thread::id statisticsThread;
    detail::SetStatisticsHooks(
        [&] {
            std::unique_lock<std::mutex> lock(mutex);
            statisticsThread = std::this_thread::get_id();
            held = true;
            changed.notify_all();
            // Held until the request waits for the statistics (or, were it
            // not to wait, has its bitmap).
            changed.wait(lock, [&] { return requestWaits || requestDone; });
        },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            requestWaits = true;
            changed.notify_all();
        });
    const std::wstring name = Wide(path);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    EXPECT_NE(statisticsThread, std::this_thread::get_id());
    Picture16 picture;
    std::thread::id hostThread;
    std::thread host([&] {
        hostThread = std::this_thread::get_id();
        picture = Request(name, 256, 8);
        std::lock_guard<std::mutex> lock(mutex);
        requestDone = true;
        changed.notify_all();
    });
    host.join();
    detail::SetStatisticsHooks(nullptr, nullptr);
    EXPECT_TRUE(requestWaits);
    EXPECT_NE(statisticsThread, hostThread);
    ASSERT_EQ(picture.info.pixelFormat, PixelFormat16bppGrayScale);
    EXPECT_EQ(picture.Gray(5, 3), Picture(5, 3, 0) * 257u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// GetBmp's description follows the nodata setting as the bitmaps do.
TEST_F(ImageRenderingTest, GetBmpDescribesTheFormatTheBitmapsHave) {
    const std::string path = dir.File("dem.tif");
    const double noData = -9999;
    ASSERT_TRUE(WriteImage(path, "GTiff", 1001, 3, GDT_Float32, {GCI_GrayIndex},
                           [](int, int x, int) { return x < 10 ? -9999 : x * 0.5; }, &noData));
    for (const wchar_t* value : {L"0", L"1"}) {
        settings.Set(kTransparentNoData, value);
        bool flag = false;
        Gdiplus::Bitmap* bitmap = GetBmp(Wide(path).c_str(), &flag);
        ASSERT_NE(bitmap, nullptr);
        PixelBufferInfo native{};
        ASSERT_TRUE(DescribeBitmapObject(bitmap, &native));
        const bool transparent = value[0] == L'1';
        EXPECT_EQ(native.pixelFormat,
                  transparent ? PixelFormat32bppARGB : PixelFormat16bppGrayScale);
        EXPECT_EQ(native.stride, transparent ? 4004 : 2004);
        delete bitmap;
        EXPECT_EQ(RenderOnce(path, 1001, 3).info.pixelFormat, native.pixelFormat);
    }
}

// The pyramid of a 16-bit image is made of stretched pixels: its level of
// half size holds the rounded means of four stretched values.
TEST_F(ImageRenderingTest, PyramidOfASixteenBitImageFollowsTheStretch) {
    settings.Set(kUseTmpFilesForProxyImages, L"1");
    settings.Set(kMinImageSizeForUnpack, L"0");
    settings.Set(kStretchHighBitDepth, L"2");
    const int w = 512, h = 512;
    const std::string path = dir.File("wide.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, w, h, GDT_UInt16, {GCI_GrayIndex}, [](int, int x, int y) {
        return 300 + 14.0 * Picture(x, y, 0);
    }));
    // Just under half the size: the level of half size serves it.
    const Picture16 level = RenderOnce(path, 250, 250);
    ASSERT_EQ(level.source, static_cast<int32_t>(BitmapSource::PyramidLevel));
    ASSERT_EQ(level.info.width, 256u);
    ASSERT_EQ(level.info.pixelFormat, PixelFormat16bppGrayScale);
    int off = 0;
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            const uint32_t sum = 257 * (Picture(2 * x, 2 * y, 0) + Picture(2 * x + 1, 2 * y, 0) +
                                        Picture(2 * x, 2 * y + 1, 0) +
                                        Picture(2 * x + 1, 2 * y + 1, 0));
            if (level.Gray(x, y) != (sum + 2) / 4) ++off;
        }
    }
    EXPECT_EQ(off, 0);
}

// Transparent nodata through the pyramid: alpha is GDAL's mask at full size,
// and a level's pixels at the edge of the collar keep the image's colour
// (the transparent black lends none) with a partial alpha.
TEST_F(ImageRenderingTest, NoDataCollarIsTransparentAndLendsNoColourToThePyramid) {
    settings.Set(kUseTmpFilesForProxyImages, L"1");
    settings.Set(kMinImageSizeForUnpack, L"0");
    settings.Set(kTransparentNoData, L"1");
    const int w = 512, h = 384;
    const std::string path = dir.File("ortho.tif");
    const double noData = 0;
    const uint8_t colour[3] = {200, 150, 100};  // red, green, blue
    // The collar covers columns 0 .. 40: column 20 of the half level is half in it.
    const auto inside = [](int x, int y) { return x > 40 && y >= 30; };
    ASSERT_TRUE(WriteImage(path, "GTiff", w, h, GDT_Byte,
                           {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
                           [&](int b, int x, int y) { return inside(x, y) ? colour[b] : 0; },
                           &noData));
    const Picture16 top = RenderOnce(path, w, h);
    ASSERT_EQ(top.info.pixelFormat, PixelFormat32bppARGB);
    {
        GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
        ASSERT_NE(ds, nullptr);
        std::vector<uint8_t> mask(size_t{w} * h);
        ASSERT_EQ(ds->GetRasterBand(1)->GetMaskBand()->RasterIO(GF_Read, 0, 0, w, h, mask.data(),
                                                               w, h, GDT_Byte, 0, 0, nullptr),
                  CE_None);
        GDALClose(GDALDataset::ToHandle(ds));
        int off = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (top.Pixel(x, y)[3] != (mask[size_t(y) * w + x] != 0 ? 255 : 0)) ++off;
        EXPECT_EQ(off, 0);
    }
    const Picture16 half = RenderOnce(path, w / 2 - 6, h / 2 - 6);
    ASSERT_EQ(half.source, static_cast<int32_t>(BitmapSource::PyramidLevel));
    ASSERT_EQ(half.info.width, 256u);
    int bled = 0;
    for (uint32_t y = 0; y < half.info.height; ++y) {
        for (uint32_t x = 0; x < half.info.width; ++x) {
            const uint8_t* p = half.Pixel(x, y);
            if (p[3] == 0) continue;
            if (p[0] != colour[2] || p[1] != colour[1] || p[2] != colour[0]) ++bled;
        }
    }
    EXPECT_EQ(bled, 0);
    EXPECT_EQ(half.Pixel(20, 100)[3], 128);  // one of two columns visible: 127.5 up
    EXPECT_EQ(half.Pixel(19, 100)[3], 0);
    EXPECT_EQ(half.Pixel(21, 100)[3], 255);

    // Without the setting the same file is RGB, and the plain mean bleeds.
    settings.Set(kTransparentNoData, L"0");
    const Picture16 plain = RenderOnce(path, w / 2 - 6, h / 2 - 6);
    ASSERT_EQ(plain.info.pixelFormat, PixelFormat24bppRGB);
    EXPECT_EQ(plain.Pixel(20, 100)[2], 100);
}

}  // namespace
}  // namespace vlm
