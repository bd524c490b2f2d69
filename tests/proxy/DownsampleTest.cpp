// The level downsamplers over real proxy files, against the exact reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proxy/AreaAverageReference.h"
#include "proxy/Downsample.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlmtest::kLayouts;
using vlmtest::Layout;
using vlmtest::Reference;

class LevelDownsample : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedSettings settings{{{L"VelmoGDALExtMinImageSizeForUnpack", L"0"}}};

    // A filled top level of width x height in `format` with random bytes.
    std::vector<uint8_t> MakeParent(vlm::MapFileProxyBitmap& parent, uint32_t format,
                                    uint32_t width, uint32_t height, uint32_t seed) {
        EXPECT_TRUE(parent.CreateProxyFile(format, width, height, width, height));
        std::vector<uint8_t> bytes = vlmtest::RandomBytes(size_t{parent.Stride()} * height, seed);
        EXPECT_TRUE(vlmtest::WriteLevel(parent, bytes));
        return bytes;
    }
};

using DownsampleFunction = bool (*)(vlm::MapFileProxyBitmap*, vlm::MapFileProxyBitmap*, uint32_t,
                                    uint32_t, vlm::BuildProgress*, uint32_t);
const DownsampleFunction kFunctions[] = {vlm::DownsampleRGB24, vlm::DownsampleARGB32,
                                         vlm::DownsampleCMYK32, vlm::DownsampleGray16};

TEST_F(LevelDownsample, EachVariantMatchesTheReferenceThroughFiles) {
    for (size_t i = 0; i < 4; ++i) {
        const Layout& layout = kLayouts[i];
        vlm::MapFileProxyBitmap parent;
        vlm::MapFileProxyBitmap level;
        const auto source =
            MakeParent(parent, layout.format, 301, 257, 50 + static_cast<uint32_t>(i));
        vlm::BuildProgress progress;
        ASSERT_TRUE(kFunctions[i](&level, &parent, 150, 128, &progress, 1)) << layout.name;
        EXPECT_EQ(progress.done.load(), 257u);
        ASSERT_EQ(level.Width(), 150u);
        ASSERT_EQ(level.Height(), 128u);
        const auto expected =
            Reference(layout, source, parent.Stride(), 301, 257, 150, 128, level.Stride());
        auto actual = vlmtest::ReadLevel(level);
        // Row padding of the new file stays zero: compare pixel bytes only.
        auto pixelsOnly = [&](std::vector<uint8_t> bytes) {
            for (uint32_t r = 0; r < 128; ++r) {
                for (uint32_t b = 150 * layout.PixelBytes(); b < level.Stride(); ++b)
                    bytes[r * level.Stride() + b] = 0;
            }
            return bytes;
        };
        EXPECT_EQ(actual, pixelsOnly(expected)) << layout.name;
    }
}

TEST_F(LevelDownsample, HalvingOnSeveralThreadsWritesTheSameRows) {
    // 602 x 518 halves exactly to 301 x 259: bands of 64 rows and more.
    for (size_t i = 0; i < 4; ++i) {
        const Layout& layout = kLayouts[i];
        SCOPED_TRACE(layout.name);
        vlm::MapFileProxyBitmap parent;
        const auto source =
            MakeParent(parent, layout.format, 602, 518, 70 + static_cast<uint32_t>(i));
        vlm::MapFileProxyBitmap single;
        ASSERT_TRUE(kFunctions[i](&single, &parent, 301, 259, nullptr, 1));
        const std::vector<uint8_t> expected = vlmtest::ReadLevel(single);
        for (const uint32_t threads : {2u, 3u, 4u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            vlm::MapFileProxyBitmap level;
            vlm::BuildProgress progress;
            ASSERT_TRUE(kFunctions[i](&level, &parent, 301, 259, &progress, threads));
            EXPECT_EQ(progress.done.load(), 518u) << "every source row counted once";
            EXPECT_TRUE(vlmtest::ReadLevel(level) == expected);
        }
    }
}

TEST_F(LevelDownsample, AFailedViewOnAnyHalvingThreadFailsTheLevel) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 600, 520, 9);
    for (const uint32_t nth : {1u, 2u, 5u, 8u}) {
        SCOPED_TRACE("view " + std::to_string(nth));
        vlm::MapFileProxyBitmap level;
        vlm::detail::FailFileMappingOp(vlm::detail::FileMappingOp::MapView, nth);
        EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 300, 260, nullptr, 4));
        vlm::detail::ClearFileMappingFaults();
    }
}

TEST_F(LevelDownsample, RefusesOtherFormatsSmallerParentsAndTinyLevels) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 300, 300, 1);
    const uint64_t filesBefore =
        vlm::detail::FileMappingOpCount(vlm::detail::FileMappingOp::CreateFile);
    vlm::MapFileProxyBitmap level;
    EXPECT_FALSE(vlm::DownsampleARGB32(&level, &parent, 150, 150));  // format differs
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 301, 150));   // wider than the parent
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 150, 301));   // taller than the parent
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 127, 127));   // both sides below 128
    EXPECT_EQ(vlm::detail::FileMappingOpCount(vlm::detail::FileMappingOp::CreateFile), filesBefore);
    EXPECT_FALSE(level.HasFile());
    EXPECT_EQ(level.Width(), 0u);
}

TEST_F(LevelDownsample, FailedViewLeavesTheLevelIncomplete) {
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 300, 300, 2);
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"9000");  // 10 rows of 900 bytes
    vlm::MapFileProxyBitmap level;
    vlm::detail::FailFileMappingOp(vlm::detail::FileMappingOp::MapView, 4);
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 150, 150));
    EXPECT_TRUE(level.HasMapping());  // the file stays until Close
}

TEST_F(LevelDownsample, StopsAfterTheCurrentRowOnceTheParentIsClosed) {
    // Every source row gets a view of its own; the observer closes the parent
    // when the fifth read view is mapped, on the building thread itself.
    vlm::MapFileProxyBitmap parent;
    MakeParent(parent, vlm::PixelFormat24bppRGB, 256, 256, 3);
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"768");
    int readViews = 0;
    vlm::detail::SetViewObserver([&](uint64_t, uint64_t, vlm::ViewAccess access) {
        if (access == vlm::ViewAccess::Read && ++readViews == 5) parent.MarkClosed();
    });
    vlm::MapFileProxyBitmap level;
    vlm::BuildProgress progress;
    EXPECT_FALSE(vlm::DownsampleRGB24(&level, &parent, 128, 128, &progress));
    EXPECT_EQ(readViews, 5);
    EXPECT_EQ(progress.done.load(), 5u);  // rows 0 to 4 were read, row 5 was refused
}

TEST_F(LevelDownsample, ClosingTheTopCancelsTheBuildOfALowerLevel) {
    // Top 512 x 512 (one read view per row), level 1 of 256 x 256 (two rows a
    // view). The top is closed while level 2 is being made from level 1.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"1536");
    vlm::MapFileProxyBitmap top;
    int readViews = 0;
    vlm::detail::SetViewObserver([&](uint64_t, uint64_t, vlm::ViewAccess access) {
        if (access == vlm::ViewAccess::Read && ++readViews == 512 + 5) top.MarkClosed();
    });
    ASSERT_TRUE(
        top.BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat24bppRGB, 512, 512, 512, 512));
    vlm::detail::SetViewObserver({});
    EXPECT_EQ(readViews, 512 + 5);
    EXPECT_TRUE(top.IsValid());
    ASSERT_NE(top.Next(), nullptr);
    EXPECT_TRUE(top.Next()->IsValid());
    ASSERT_NE(top.Next()->Next(), nullptr);
    EXPECT_FALSE(top.Next()->Next()->IsValid());
    EXPECT_EQ(top.Next()->Next()->Next(), nullptr);
}

// Colours weighted by alpha (ARGB levels of images drawn with transparent nodata).

// Through level files, on one thread and on several (exact halvings), and
// down a chain: the weighting follows the parent.
TEST_F(LevelDownsample, AlphaWeightedLevelsMatchTheReference) {
    struct Case {
        uint32_t sw, sh, dw, dh;
        uint32_t threads;
    };
    const Case cases[] = {{301, 257, 150, 128, 1}, {602, 518, 301, 259, 1},
                          {602, 518, 301, 259, 4}};
    uint32_t seed = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + " with " + std::to_string(c.threads) + " threads");
        vlm::MapFileProxyBitmap parent;
        ASSERT_TRUE(parent.CreateProxyFile(vlm::PixelFormat32bppARGB, c.sw, c.sh, c.sw, c.sh));
        const auto source = vlmtest::RandomArgb(parent.Stride(), c.sw, c.sh, seed++);
        ASSERT_TRUE(vlmtest::WriteLevel(parent, source));
        parent.SetAlphaWeighted(true);
        vlm::MapFileProxyBitmap level;
        ASSERT_TRUE(vlm::DownsampleARGB32(&level, &parent, c.dw, c.dh, nullptr, c.threads));
        auto expected = vlmtest::AlphaReference(source, parent.Stride(), c.sw, c.sh, c.dw, c.dh,
                                       level.Stride());
        auto actual = vlmtest::ReadLevel(level);
        for (uint32_t r = 0; r < c.dh; ++r) {
            for (uint32_t b = c.dw * 4; b < level.Stride(); ++b)
                actual[r * level.Stride() + b] = expected[r * level.Stride() + b] = 0;
        }
        EXPECT_TRUE(actual == expected);
    }
    // A chain built below an alpha-weighted level is weighted all the way.
    vlm::MapFileProxyBitmap top;
    ASSERT_TRUE(top.CreateProxyFile(vlm::PixelFormat32bppARGB, 520, 260, 520, 260));
    ASSERT_TRUE(vlmtest::WriteLevel(top, vlmtest::RandomArgb(top.Stride(), 520, 260, 7)));
    top.SetAlphaWeighted(true);
    vlm::MapFileProxyBitmap second;
    ASSERT_TRUE(second.BuildLevel(&top, vlm::PixelFormat32bppARGB, 520, 260, 260, 130));
    ASSERT_TRUE(second.IsValid());
    EXPECT_TRUE(second.AlphaWeighted());
    ASSERT_NE(second.Next(), nullptr);
    EXPECT_TRUE(second.Next()->AlphaWeighted());
}

}  // namespace
