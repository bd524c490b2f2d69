// Whether a pyramid keeps a full-resolution copy of its image: not for files
// that serve full-resolution windows fast themselves (tiles, short strips)
// unless asked to, always for files that decode from their top; the levels
// below are the same either way, and full-resolution requests then read the
// file with GDAL's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "cache/BackgroundClose.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/PyramidBuildFixture.h"
#include "cache/ServeBitmap.h"
#include "platform/CurrentDirectory.h"
#include "platform/FileMapping.h"
#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Level;
using vlmtest::Wide;

class PyramidFullResolutionTest : public vlmtest::PyramidBuildTest {
protected:
    // Registers `name` with the setting `value` (null: absent), waits for
    // the build, reads the pyramid and frees the image.
    std::vector<Level> Build(const std::wstring& name, const wchar_t* value) {
        if (value == nullptr) {
            settings.Erase(kPyramidFullResolution);
        } else {
            settings.Set(kPyramidFullResolution, value);
        }
        ImageCache* entry = DoInitBitmap(name.c_str());
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return {};
        JoinWorker();
        std::vector<Level> levels = vlmtest::ReadPyramid(*entry);
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        return levels;
    }
};

const std::vector<GDALColorInterp> kRgb = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};

TEST_F(PyramidFullResolutionTest, ACopyIsKeptWhereTheFileCannotServeWindowsOrWhenAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const wchar_t* setting;  // null: absent
        bool copy;               // the top level has a file of its own
    };
    const Case cases[] = {
        {"tiles, by default", {"TILED=YES", "COMPRESS=DEFLATE"}, nullptr, false},
        {"tiles, auto", {"TILED=YES", "COMPRESS=DEFLATE"}, L"2", false},
        {"tiles, text that is no number", {"TILED=YES", "COMPRESS=DEFLATE"}, L"auto", false},
        {"tiles, always", {"TILED=YES", "COMPRESS=DEFLATE"}, L"1", true},
        {"strips of 16 rows", {"TILED=NO", "BLOCKYSIZE=16", "COMPRESS=LZW"}, nullptr, false},
        {"strips of 128 rows", {"TILED=NO", "BLOCKYSIZE=128", "COMPRESS=LZW"}, nullptr, true},
        {"one compressed strip", {"TILED=NO", "BLOCKYSIZE=1000", "COMPRESS=LZW"}, nullptr, true},
        {"one compressed strip, never", {"TILED=NO", "BLOCKYSIZE=1000", "COMPRESS=LZW"}, L"0",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = images.File("image.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 901, 777, GDT_Byte, kRgb, c.options));
        const std::vector<Level> levels = Build(Wide(path), c.setting);
        ASSERT_GE(levels.size(), 3u);
        EXPECT_EQ(levels[0].valid, c.copy);
        if (c.copy) {
            EXPECT_EQ(levels[0].width, 901u);
        }
        EXPECT_TRUE(levels[1].valid);
        EXPECT_EQ(levels[1].width, 450u);
    }
}

TEST_F(PyramidFullResolutionTest, WithoutTheCopyTheLevelsAreTheSameAndTheFileServesFullScale) {
    const std::string path = images.File("tiles.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(
        path, 1003, 1011, GDT_Byte, kRgb,
        {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE"}));
    const std::wstring name = Wide(path);
    const std::vector<Level> copied = Build(name, L"1");
    const std::vector<Level> direct = Build(name, nullptr);
    ASSERT_EQ(direct.size(), copied.size());
    ASSERT_TRUE(copied[0].valid);
    EXPECT_FALSE(direct[0].valid);
    for (size_t i = 1; i < direct.size(); ++i) {
        EXPECT_EQ(direct[i].width, copied[i].width) << "level " << i;
        EXPECT_TRUE(direct[i].bytes == copied[i].bytes) << "level " << i << " differs";
    }

    // A full-scale request reads the file: the copy's bytes, from the dataset.
    settings.Erase(kPyramidFullResolution);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    const float seen[2] = {1003.0f, 1011.0f};
    const float clip[4] = {100.0f, 200.0f, 300.0f, 250.0f};
    float fullSize[2] = {}, placement[4] = {};
    bool twoColour = false, trailing = false;
    PixelBufferInfo* info = nullptr;
    ASSERT_NE(ExtractImageRect(name.c_str(), seen, clip, fullSize, placement, &twoColour, &info,
                               &trailing),
              nullptr);
    uint32_t levelSize[2] = {};
    EXPECT_EQ(GetLastBitmapSource(name.c_str(), levelSize),
              static_cast<int32_t>(BitmapSource::DirectRead));
    const uint32_t rowBytes = 3 * info->width;
    for (uint32_t row = 0; row < info->height; ++row) {
        const size_t at = (size_t{200} + row) * 1003 * 3 + 100 * 3;
        ASSERT_TRUE(std::equal(info->scan0 + row * static_cast<size_t>(info->stride),
                               info->scan0 + row * static_cast<size_t>(info->stride) + rowBytes,
                               copied[0].bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            << "row " << row;
    }
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// The temporary disk's reserve, on a volume the platform seam simulates:
// a pyramid that would take the free space below it starts lower down, or
// waits until a freed image gives space back; the reserve is never crossed.
class TempDiskReserveTest : public PyramidFullResolutionTest {
protected:
    void SetUp() override {
        PyramidFullResolutionTest::SetUp();
        settings.Set(kPyramidFullResolution, L"1");
        settings.Set(kTempDiskReserveMB, L"1");
    }
    void TearDown() override {
        detail::SimulateTempVolume(0, 0);
        PyramidFullResolutionTest::TearDown();
    }
    static constexpr uint64_t kReserve = uint64_t{1} << 20;
    static uint64_t Free() {
        uint64_t free = 0, total = 0;
        EXPECT_TRUE(TempVolumeSpace(free, total));
        return free;
    }
    std::wstring Image(const std::string& file) {
        const std::string path = images.File(file);
        EXPECT_TRUE(vlmtest::WriteGTiffWithOptions(path, 600, 600, GDT_Byte, kRgb, {}));
        return Wide(path);
    }
    static int32_t State(const std::wstring& name) {
        float progress = 0.0f;
        return GetProxyState(name.c_str(), &progress);
    }
};

TEST_F(TempDiskReserveTest, APyramidThatWouldCrossTheReserveStartsLowerDown) {
    const std::wstring name = Image("a.tif");
    // Room for the pyramid from half resolution (300 x 300 and below), not
    // for the one from the image's 600 x 600.
    const uint64_t half = detail::PyramidBytes(PixelFormat24bppRGB, 300, 300);
    ASSERT_LT(half + 4096, detail::PyramidBytes(PixelFormat24bppRGB, 600, 600));
    detail::SimulateTempVolume(uint64_t{100} << 20, kReserve + half + 4096);
    const std::vector<Level> levels = Build(name, L"1");
    ASSERT_GE(levels.size(), 2u);
    EXPECT_FALSE(levels[0].valid);
    EXPECT_TRUE(levels[1].valid);
    EXPECT_EQ(levels[1].width, 300u);
}

TEST_F(TempDiskReserveTest, ABuildWithNoRoomWaitsUntilAFreedImageGivesSpaceBack) {
    const std::wstring first = Image("first.tif"), second = Image("second.tif");
    const uint64_t pyramid = detail::PyramidBytes(PixelFormat24bppRGB, 600, 600);
    // Room for one pyramid and 1,000 bytes more: not even the second's
    // smallest level fits beside the first's.
    detail::SimulateTempVolume(uint64_t{100} << 20, kReserve + pyramid + 1000);
    ASSERT_NE(DoInitBitmap(first.c_str()), nullptr);
    JoinWorker();
    ASSERT_EQ(State(first), static_cast<int32_t>(ProxyState::Ready));
    ASSERT_NE(DoInitBitmap(second.c_str()), nullptr);
    JoinWorker();
    EXPECT_EQ(State(second), static_cast<int32_t>(ProxyState::Waiting));
    EXPECT_GE(Free(), kReserve);
    // A new registration alone does not retry it: no space came back.
    const std::wstring third = Image("third.tif");
    ASSERT_NE(DoInitBitmap(third.c_str()), nullptr);
    JoinWorker();
    EXPECT_EQ(State(second), static_cast<int32_t>(ProxyState::Waiting));
    EXPECT_TRUE(FreeBitmap(third.c_str()));

    EXPECT_TRUE(FreeBitmap(first.c_str()));
    WaitForBackgroundCloses();
    JoinWorker();
    EXPECT_EQ(State(second), static_cast<int32_t>(ProxyState::Ready));
    EXPECT_GE(Free(), kReserve);
    EXPECT_TRUE(FreeBitmap(second.c_str()));
}

TEST(NetworkDrive, ALocalFolderIsNotOnANetworkDrive) {
    vlmtest::TempDir dir;
    EXPECT_FALSE(IsOnNetworkDrive(Wide(dir.File("image.tif")).c_str()));
    EXPECT_FALSE(IsOnNetworkDrive(nullptr));
#ifdef _WIN32
    EXPECT_TRUE(IsOnNetworkDrive(L"\\\\server\\share\\image.tif"));
    EXPECT_TRUE(IsOnNetworkDrive(L"\\\\?\\UNC\\server\\share\\image.tif"));
#endif
}

}  // namespace
}  // namespace vlm
