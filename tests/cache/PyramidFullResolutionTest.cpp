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
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/PyramidBuildFixture.h"
#include "cache/ServeBitmap.h"
#include "platform/CurrentDirectory.h"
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
