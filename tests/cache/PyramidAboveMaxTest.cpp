// Images above the unpack maximum: their pyramid starts at the first half
// level that fits, filled from the image's rows, and every level holds the
// same bytes as below a full-resolution top level.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/PyramidBuildFixture.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"
#include "support/SystemSupport.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Level;
using vlmtest::Wide;

// Each test builds the pyramid of a generated image through the cache and checks the levels read
// back or the source that serves a view. The inherited fixture brings its own settings and folders
// and, at the end, expects no registered image and an empty temporary folder, so every image a
// test registers has to be freed.
class PyramidAboveMaxTest : public vlmtest::PyramidBuildTest {
protected:
    // A copy of what one build produced, usable after the image is freed. The default, with no
    // levels, is what a failed registration returns, so callers check the size before indexing.
    struct Built {
        std::vector<Level> levels;
        int32_t state = 0;
        float progress = 0.0f;
    };

    // Registers with the unpack maximum `maximum` and `threads` build
    // threads, waits for the build, reads the pyramid and frees the image.
    Built Build(const std::wstring& name, const std::wstring& maximum, int threads) {
        // Both settings are in place before DoInitBitmap, since registering is what sets the build
        // going.
        settings.Set(kMaxImageSizeForUnpack, maximum);
        settings.Set(kProxyBuildThreads, std::to_wstring(threads));
        Built built;
        ImageCache* entry = DoInitBitmap(name.c_str());
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return built;
        // Without this wait the published pyramid and the state could still be those of an
        // unfinished build.
        JoinWorker();
        built.levels = vlmtest::ReadPyramid(*entry);
        built.state = GetProxyState(name.c_str(), &built.progress);
        // Freeing comes last, after levels and state are copied out. It also lets the next Build
        // register the same name anew, under other settings, instead of meeting the old entry.
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        return built;
    }

    static std::wstring Bytes(uint64_t n) { return std::to_wstring(n); }
};

// One image to write and the settings to build it under. The pixel format is the one the cache is
// expected to choose, and it also enters the size computed for the maximum.
struct Layout {
    const char* name;
    int width, height;
    GDALDataType type;
    std::vector<GDALColorInterp> bands;
    std::vector<std::string> options;
    uint32_t pixelFormat;
    const wchar_t* viewSize;  // bounds the bands of rows the fill averages
    // Drawn with transparent nodata: its levels weight colours by alpha.
    bool transparentNoData = false;
};

// The sizes exercise halving that drops a remainder: 1003 x 1011 gives 501 x 505, then 250 x 252,
// while 1024 x 1536 halves exactly. Tiles, strips and compression vary how the rows come out of
// the file.
const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {"RGB striped, odd sizes whose halves are odd", 1003, 1011, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {"TILED=NO"}, PixelFormat24bppRGB, L"30000"},
        {"RGB JPEG tiled 64, exact halvings", 1024, 1536, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
         {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"},
         PixelFormat24bppRGB, L"40000"},
        {"RGBA DEFLATE tiled 32, odd sizes", 2051, 1029, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE", "ALPHA=YES"},
         PixelFormat32bppARGB, L"60000"},
        {"RGBA DEFLATE tiled 32, odd sizes, colours weighted by alpha", 2051, 1029, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE", "ALPHA=YES"},
         PixelFormat32bppARGB, L"60000", true},
        {"16-bit gray tiled 64, odd then even halves", 1025, 777, GDT_UInt16, {GCI_GrayIndex},
         {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"}, PixelFormat16bppGrayScale, L"20000"},
        {"CMYK LZW striped 16 rows, odd sizes", 999, 1283, GDT_Byte,
         {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
         {"TILED=NO", "BLOCKYSIZE=16", "COMPRESS=LZW", "PHOTOMETRIC=SEPARATED"},
         PixelFormat32bppCMYK, L"50000"},
    };
    return layouts;
}

TEST_F(PyramidAboveMaxTest, LevelsFromTheSourceEqualThoseBelowAFullResolutionTop) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        // Each layout overwrites the same file, which works because Build has freed the image
        // before the next layout is written.
        const std::string path = images.File("layout.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, layout.width, layout.height, layout.type,
                                                   layout.bands, layout.options));
        // Both are written for every layout, so the alpha weighting of one does not carry over to
        // the next.
        settings.Set(kViewMaxSizeForProxyCreation, layout.viewSize);
        settings.Set(kTransparentNoData, layout.transparentNoData ? L"1" : L"0");
        const std::wstring name = Wide(path);
        // The reference: with -1 the full-resolution level is built too, on one thread. It comes
        // from the same file, so lossy JPEG pixels can be compared byte for byte as well.
        const Built full = Build(name, L"-1", 1);
        ASSERT_GE(full.levels.size(), 3u);
        ASSERT_TRUE(full.levels[0].valid);
        EXPECT_EQ(full.levels[0].pixelFormat, layout.pixelFormat);
        EXPECT_EQ(full.levels[0].width, static_cast<uint32_t>(layout.width));

        // Every valid level below the top takes a turn as the start of a pyramid.
        for (size_t first = 1; first < full.levels.size() && full.levels[first].valid; ++first) {
            const Level& start = full.levels[first];
            // The first level's size exactly: the bound is inclusive.
            const uint64_t fits = detail::UnpackedSize(layout.pixelFormat, start.width, start.height);
            for (const int threads : {1, 4}) {
                SCOPED_TRACE("from level " + std::to_string(first) + ", " +
                             std::to_string(threads) + " threads");
                const Built built = Build(name, Bytes(fits), threads);
                EXPECT_EQ(built.state, static_cast<int32_t>(ProxyState::Ready));
                EXPECT_EQ(built.progress, 1.0f);
                // An invalid entry stands for the full size, then come the reference levels from
                // `first` on. With 5 reference entries and first = 2 that is 5 - 2 + 1 = 4: the
                // invalid one and levels 2, 3 and 4.
                ASSERT_EQ(built.levels.size(), full.levels.size() - first + 1);
                EXPECT_FALSE(built.levels[0].valid);
                for (size_t i = 1; i < built.levels.size(); ++i) {
                    const Level& want = full.levels[first + i - 1];
                    EXPECT_EQ(built.levels[i].width, want.width) << "level " << i;
                    EXPECT_EQ(built.levels[i].height, want.height) << "level " << i;
                    EXPECT_EQ(built.levels[i].valid, want.valid) << "level " << i;
                    EXPECT_TRUE(built.levels[i].bytes == want.bytes) << "level " << i << " differs";
                }
            }
        }
    }
}

TEST_F(PyramidAboveMaxTest, TheLargestHalfThatFitsStartsThePyramid) {
    const std::string path = images.File("rgb.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 1003, 1011, GDT_Byte,
                                               {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {}));
    const std::wstring name = Wide(path);
    // 501 x 505 needs 1,504 x 505 bytes, 250 x 252 needs 752 x 252.
    struct Case {
        uint64_t maximum;
        uint32_t firstWidth;  // 0: no pyramid
    };
    // Each bound is tried exactly and one byte short: 759,520 bytes admit the 501 wide half,
    // 759,519 only the 250 wide one, 189,504 still admit that one and 189,503 nothing.
    const Case cases[] = {
        {1504 * 505, 501}, {1504 * 505 - 1, 250}, {752 * 252, 250}, {752 * 252 - 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        const Built built = Build(name, Bytes(c.maximum), 2);
        ASSERT_FALSE(built.levels.empty());
        EXPECT_FALSE(built.levels[0].valid);
        if (c.firstWidth == 0) {
            // 125 x 126 is below 128 on both sides: nothing fits.
            EXPECT_EQ(built.levels.size(), 1u);
            EXPECT_EQ(built.state, static_cast<int32_t>(ProxyState::WithoutPyramid));
        } else {
            ASSERT_GE(built.levels.size(), 2u);
            EXPECT_TRUE(built.levels[1].valid);
            EXPECT_EQ(built.levels[1].width, c.firstWidth);
            EXPECT_EQ(built.state, static_cast<int32_t>(ProxyState::Ready));
        }
    }
}

TEST_F(PyramidAboveMaxTest, SettingAtZeroLeavesImagesAboveTheMaximumWithoutPyramid) {
    const std::string path = images.File("rgb.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 1003, 1011, GDT_Byte,
                                               {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {}));
    const std::wstring name = Wide(path);
    struct Case {
        const wchar_t* value;  // null: not set
        bool pyramid;
    };
    // An absent setting has to behave like 1; only 0 turns the pyramid off.
    const Case cases[] = {{nullptr, true}, {L"1", true}, {L"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "absent" : c.pyramid ? "1" : "0");
        if (c.value == nullptr) {
            settings.Erase(kPyramidAboveMaxSize);
        } else {
            settings.Set(kPyramidAboveMaxSize, c.value);
        }
        // The image needs 3,012 x 1,011 = 3,045,132 bytes and its half 759,520, so at 1,000,000
        // the image is above the maximum and the half fits. Only the setting decides whether a
        // pyramid appears.
        const Built built = Build(name, L"1000000", 1);
        ASSERT_FALSE(built.levels.empty());
        EXPECT_FALSE(built.levels[0].valid);
        EXPECT_EQ(built.levels.size() > 1, c.pyramid);
        EXPECT_EQ(built.state, static_cast<int32_t>(c.pyramid ? ProxyState::Ready
                                                              : ProxyState::WithoutPyramid));
        // No file was made for the image's own size either way.
        EXPECT_EQ(built.levels[0].width, 0u);
    }
}

TEST_F(PyramidAboveMaxTest, ViewsFinerThanTheFirstLevelAreReadDirectly) {
    const std::string path = images.File("rgb.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 2048, 1536, GDT_Byte,
                                               {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {}));
    const std::wstring name = Wide(path);
    // The half (1,024 x 768, 3,072 bytes a row) fits; the image does not.
    settings.Set(kMaxImageSizeForUnpack, Bytes(3072 * 768));
    // The half takes 2,359,296 bytes, exactly the maximum, against 6,144 x 1,536 = 9,437,184 for
    // the image. Build is not used, as it would free the image the requests below need.
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    JoinWorker();
    struct Case {
        float display[2];
        float clip[4];
        BitmapSource source;
        uint32_t levelWidth;
    };
    // A level must be at least as fine as the display scale. 1200 / 2048 is 0.586, above the 0.5
    // of the half, so the file is read; 200 / 2048 is 0.098, so 0.125 (256 wide) is the coarsest
    // level that suffices.
    const Case cases[] = {
        // The whole image at 800 x 600: the half level (scale 0.39 / 0.5).
        {{800, 600}, {0, 0, 2048, 1536}, BitmapSource::PyramidLevel, 1024},
        // A quarter of the image at full size: finer than the half.
        {{2048, 1536}, {512, 384, 400, 300}, BitmapSource::DirectRead, 0},
        // Just finer than the half: still direct.
        {{1200, 900}, {0, 0, 600, 450}, BitmapSource::DirectRead, 0},
        // The whole image at 200 x 150: a smaller level.
        {{200, 150}, {0, 0, 2048, 1536}, BitmapSource::PyramidLevel, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display[0]);
        // Each request is served afresh, not from the bitmap of the last.
        for (BitmapSlot& slot : entry->slots) slot.Clear();
        float fullSize[2], placement[4];
        bool twoColour = false, trailing = false;
        PixelBufferInfo* info = nullptr;
        ASSERT_NE(ExtractImageRect(name.c_str(), c.display, c.clip, fullSize, placement, &twoColour,
                                   &info, &trailing),
                  nullptr);
        uint32_t level[2] = {0, 0};
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), level), static_cast<int32_t>(c.source));
        // A direct read reports level size 0, which is why those cases expect width 0.
        EXPECT_EQ(level[0], c.levelWidth);
    }
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
