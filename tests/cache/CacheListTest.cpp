// The registry seen through its functions: reference counts, exact names,
// failed registrations, sizes, GetBmp and releasing resources.
#include "cache/CacheList.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#endif


#include <cmath>
#include <fstream>
#include <thread>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "platform/HostSettings.h"
#include "raster/Georeference.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

class CacheListTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        settings.Set(kUseTmpFilesForProxyImages, L"0");
        gray = dir.File("gray.tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(gray, 60, 40, GDT_Byte, {GCI_GrayIndex},
                                        [](int, int x, int y) { return (x + y) % 256; }));
    }
    void TearDown() override {
        JoinWorker();
        EXPECT_EQ(detail::RegisteredCount(), 0u) << "a test left an image registered";
    }

    vlmtest::TempDir dir;
    vlmtest::ScopedSettings settings;
    std::string gray;
};

TEST_F(CacheListTest, ReferenceCountsShareOneEntry) {
    const std::wstring name = Wide(gray);
    ImageCache* first = DoInitBitmap(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(DoInitBitmap(name.c_str()), first);
    EXPECT_EQ(first->refCount, 2u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_EQ(FindEntry(name.c_str()), first);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_EQ(FindEntry(name.c_str()), nullptr);
    EXPECT_FALSE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, NamesAreExactAndCaseSensitive) {
    const std::string upper = dir.File("GRAY.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(upper, 10, 10, GDT_Byte, {GCI_GrayIndex}, nullptr));
    ImageCache* lower = DoInitBitmap(Wide(gray).c_str());
    ImageCache* other = DoInitBitmap(Wide(upper).c_str());
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(lower, other);
    EXPECT_EQ(detail::RegisteredCount(), 2u);
    EXPECT_TRUE(FreeBitmap(Wide(gray).c_str()));
    EXPECT_TRUE(FreeBitmap(Wide(upper).c_str()));
}

TEST_F(CacheListTest, MissingFileLeavesRegistryUnchanged) {
    EXPECT_EQ(DoInitBitmap(Wide(dir.File("missing.tif")).c_str()), nullptr);
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    float size[2] = {7.0f, 7.0f};
    GetImageSize(Wide(dir.File("missing.tif")).c_str(), size);
    EXPECT_EQ(size[0], 0.0f);
    EXPECT_EQ(size[1], 0.0f);
    ReleaseResources(L"never registered", true);
    EXPECT_FALSE(FreeBitmap(L"never registered"));
}

TEST_F(CacheListTest, ASecondHolderKeepsTheEntryWhenTheFirstLoadFails) {
    // The first registration blocks in GDAL's open of a pipe until the test
    // writes junk into it; meanwhile a second registration takes a reference.
#ifdef _WIN32
    GTEST_SKIP() << "holds GDAL's open in a named pipe in the file system (mkfifo): POSIX only";
#else
    const std::string path = dir.File("late.tif");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::wstring name = Wide(path);
    ImageCache* first = reinterpret_cast<ImageCache*>(1);
    std::thread registering([&] { first = DoInitBitmap(name.c_str()); });
    while (detail::RegisteredCount() == 0) std::this_thread::yield();
    ImageCache* second = DoInitBitmap(name.c_str());
    ASSERT_NE(second, nullptr);
    {
        std::ofstream pipe(path, std::ios::binary);
        pipe << "not an image";
    }
    registering.join();
    EXPECT_EQ(first, nullptr) << "the first registration failed";
    ASSERT_EQ(FindEntry(name.c_str()), second) << "and left the entry to the second holder";
    EXPECT_EQ(second->refCount, 1u);

    // The file appears; the holder's first extraction opens and loads it.
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(path)));
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 40, 30, GDT_Byte, {GCI_GrayIndex},
                                    [](int, int x, int) { return x; }));
    const float seen[2] = {40.0f, 30.0f};
    float size[2] = {};
    bool twoColour, trailing;
    PixelBufferInfo* info = nullptr;
    EXPECT_NE(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    EXPECT_EQ(size[0], 40.0f);
    EXPECT_EQ(size[1], 30.0f);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    EXPECT_FALSE(FreeBitmap(name.c_str()));
#endif
}

TEST_F(CacheListTest, ImageSizeOfRegisteredImage) {
    const std::string big = dir.File("big.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(big, 6000, 4000, GDT_Byte, {GCI_GrayIndex}, nullptr, true));
    ASSERT_NE(DoInitBitmap(Wide(big).c_str()), nullptr);
    float size[2] = {};
    GetImageSize(Wide(big).c_str(), size);
    EXPECT_EQ(size[0], 6000.0f);
    EXPECT_EQ(size[1], 4000.0f);
    EXPECT_TRUE(FreeBitmap(Wide(big).c_str()));
}

TEST_F(CacheListTest, GetBmpDescribesTheImageWithoutRegistering) {
    struct Case {
        GDALColorInterp interpretation;
        uint32_t format;
        int32_t stride;  // 1001 pixels wide
    };
    const Case cases[] = {{GCI_GrayIndex, PixelFormat16bppGrayScale, 2004},
                          {GCI_RedBand, PixelFormat24bppRGB, 3004}};
    for (const Case& c : cases) {
        const std::string path = dir.File("wide" + std::to_string(c.format) + ".tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(path, 1001, 3, GDT_Byte, {c.interpretation}, nullptr, true));
        bool flag = false;
        Gdiplus::Bitmap* bitmap = GetBmp(Wide(path).c_str(), &flag);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_TRUE(flag);
        PixelBufferInfo native{};
        ASSERT_TRUE(DescribeBitmapObject(bitmap, &native));
        EXPECT_EQ(native.width, 1001u);
        EXPECT_EQ(native.height, 3u);
        EXPECT_EQ(native.stride, c.stride);
        EXPECT_EQ(native.pixelFormat, c.format);
        delete bitmap;
    }
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    bool flag = true;
    EXPECT_EQ(GetBmp(Wide(dir.File("missing.tif")).c_str(), &flag), nullptr);
    EXPECT_FALSE(flag);
}

TEST_F(CacheListTest, GetBmpLeavesARegisteredEntryAlone) {
    const std::wstring name = Wide(gray);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    bool flag = false;
    delete GetBmp(name.c_str(), &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(entry->refCount, 1u);
    EXPECT_EQ(FindEntry(name.c_str()), entry);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, GetBmpFailsWhenTheObjectCannotBeAllocated) {
    detail::SetGdipAllocFailAfter(0);
    bool flag = true;
    Gdiplus::Bitmap* bitmap = GetBmp(Wide(gray).c_str(), &flag);
    detail::SetGdipAllocFailAfter(-1);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_FALSE(flag);
}

TEST_F(CacheListTest, ReleaseResourcesEmptiesSlotsOnlyWhenAsked) {
    const std::wstring name = Wide(gray);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    const float seen[2] = {60.0f, 40.0f};
    float size[2];
    bool twoColour;
    bool trailing;
    PixelBufferInfo* info = nullptr;
    Gdiplus::Bitmap* first = GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing);
    ASSERT_NE(first, nullptr);
    ReleaseResources(name.c_str(), false);
    EXPECT_EQ(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), first);
    ReleaseResources(name.c_str(), true);
    for (const BitmapSlot& slot : FindEntry(name.c_str())->slots) EXPECT_EQ(slot.bitmap, nullptr);
    EXPECT_NE(GetFullBitmap(name.c_str(), seen, size, &twoColour, &info, &trailing), nullptr);
    ReleaseResources(name.c_str(), true);
    ReleaseResources(name.c_str(), true);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(CacheListTest, GeoreferencingOfACachedFileLeavesTheEntryAlone) {
    const std::string geo = dir.File("geo.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(geo, 20, 20, GDT_Byte, {GCI_GrayIndex}, nullptr));
    {
        GDALDatasetH ds = GDALOpen(geo.c_str(), GA_Update);
        double transform[6] = {1000.0, 0.5, 0.0, 2000.0, 0.0, -0.5};
        GDALSetGeoTransform(ds, transform);
        GDALClose(ds);
    }
    const std::wstring name = Wide(geo);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    GDALDataset* dataset = entry->Dataset();
    double a, b, c, d, e, f;
    EXPECT_TRUE(IsGetPosAvailable(name.c_str()));
    EXPECT_TRUE(GetPos(name.c_str(), &a, &b, &c, &d, &e, &f));
    EXPECT_EQ(a, 0.5);
    EXPECT_EQ(d, -0.5);
    EXPECT_EQ(e, 1000.0);
    EXPECT_EQ(f, 2000.0);
    EXPECT_EQ(entry->Dataset(), dataset);
    EXPECT_EQ(entry->refCount, 1u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
