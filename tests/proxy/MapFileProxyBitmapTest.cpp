// Proxy levels: the level's file, strides and view offsets, the settings it
// reads, the chain of smaller levels, closing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::MapFileProxyBitmap;
using vlm::detail::FileMappingOp;

// The fixture holds injected faults, the folder for proxy files and the settings for one test.
// Levels are locals of the test bodies, so they are destroyed, and their files closed, before the
// fixture takes any of these away.
class ProxyLevel : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedTmpDir tmp;
    vlmtest::ScopedSettings settings{{{L"VelmoGDALExtMinImageSizeForUnpack", L"0"}}};

    // Running count of file creations. Tests take it before and after a refused call: an unchanged
    // count shows that the refusal came before any file was made, which HasFile() alone could not
    // tell.
    static uint64_t Files() { return vlm::detail::FileMappingOpCount(FileMappingOp::CreateFile); }
};

TEST_F(ProxyLevel, StridesOfEachPixelFormat) {
    struct Case {
        uint32_t format, width, stride;
    };
    // Rows are padded to a multiple of 4 bytes: one 24-bit pixel takes 3 bytes and gets 4, three
    // take 9 and get 12, three 16-bit pixels take 6 and get 8. The unknown format 12345 is laid
    // out with 4 bytes a pixel.
    const Case cases[] = {
        {vlm::PixelFormat24bppRGB, 1, 4},       {vlm::PixelFormat24bppRGB, 3, 12},
        {vlm::PixelFormat24bppRGB, 4, 12},      {vlm::PixelFormat24bppRGB, 4000, 12000},
        {vlm::PixelFormat16bppGrayScale, 3, 8}, {vlm::PixelFormat32bppARGB, 3, 12},
        {vlm::PixelFormat32bppCMYK, 3, 12},     {12345, 3, 12},
    };
    for (const Case& c : cases) {
        MapFileProxyBitmap level;
        // The height of 128 lets even the one-pixel widths pass the minimum size rule.
        ASSERT_TRUE(level.CreateProxyFile(c.format, c.width, 128, c.width, 128)) << c.width;
        EXPECT_EQ(level.Stride(), c.stride) << c.format << " width " << c.width;
        EXPECT_EQ(level.Width(), c.width);
        EXPECT_EQ(level.Height(), 128u);
        EXPECT_EQ(level.PixelFormat(), c.format);
        EXPECT_TRUE(level.HasMapping());
    }
}

TEST_F(ProxyLevel, ViewOffsetOfRowTenWithTheWindowsGranularity) {
    // 24 bits, width 4,000: row 10 starts at byte 120,000, reached through a
    // view at 65,536 with delta 54,464.
    const vlm::detail::AlignedOffset at = vlm::detail::AlignViewOffset(12000u * 10, 65536);
    EXPECT_EQ(at.aligned, 65536u);
    EXPECT_EQ(at.delta, 54464u);

    // Fixes the granularity, so that the numbers below hold on systems whose own value differs.
    vlm::detail::SetAllocationGranularity(65536);
    MapFileProxyBitmap level;
    ASSERT_TRUE(level.CreateProxyFile(vlm::PixelFormat24bppRGB, 4000, 20, 4000, 20));
    uint8_t* row = nullptr;
    // The caller asks for 12,000 bytes at 120,000, but a view must start on a multiple of the
    // granularity. It therefore begins 54,464 bytes early and is longer by as much, 66,464 bytes,
    // while `row` points at the byte asked for.
    vlm::MappedView view =
        level.MapRange(120000, 12000, vlm::ViewAccess::Write, vlm::AllocationGranularity(), &row);
    ASSERT_TRUE(view.IsMapped());
    EXPECT_EQ(view.Offset(), 65536u);
    EXPECT_EQ(view.Size(), 12000u + 54464u);
    EXPECT_EQ(row - view.Data(), 54464);
}

TEST_F(ProxyLevel, OneSideOf128IsEnoughAndBothBelowAreRefused) {
    MapFileProxyBitmap wide;
    EXPECT_TRUE(wide.CreateProxyFile(vlm::PixelFormat24bppRGB, 128, 1, 128, 1));
    MapFileProxyBitmap tall;
    EXPECT_TRUE(tall.CreateProxyFile(vlm::PixelFormat24bppRGB, 1, 128, 1, 128));
    // Counted only now, because the two accepted levels above have created files of their own.
    const uint64_t before = Files();
    MapFileProxyBitmap small;
    EXPECT_FALSE(small.CreateProxyFile(vlm::PixelFormat24bppRGB, 127, 127, 127, 127));
    EXPECT_EQ(Files(), before);
    EXPECT_FALSE(small.HasFile());
    // A refused level reports no size at all, not the one it was asked for.
    EXPECT_EQ(small.Width(), 0u);
    EXPECT_EQ(small.Stride(), 0u);
}

TEST_F(ProxyLevel, ZeroRowsGetAFileButNoMapping) {
    MapFileProxyBitmap level;
    // A width of 200 satisfies the size rule, so the file is created. The failure comes later, as
    // zero rows leave no bytes to map, and the file stays with the level until Close().
    EXPECT_FALSE(level.CreateProxyFile(vlm::PixelFormat24bppRGB, 200, 0, 200, 0));
    EXPECT_TRUE(level.HasFile());
    EXPECT_FALSE(level.HasMapping());
    EXPECT_EQ(level.Stride(), 0u);
    level.Close();
    EXPECT_FALSE(level.HasFile());
}

TEST_F(ProxyLevel, SizesBeyond32BitsAreRefusedBeforeAnyFile) {
    const uint64_t before = Files();
    MapFileProxyBitmap level;
    // The size that counts here is the last pair: 65,536 x 16,384 x 4 is exactly 4,294,967,296
    // bytes, one more than 32 bits can hold. The next call reaches the same total with a single
    // row.
    EXPECT_FALSE(level.CreateProxyFile(vlm::PixelFormat32bppARGB, 65536, 65536, 65536, 16384));
    EXPECT_FALSE(level.CreateProxyFile(vlm::PixelFormat32bppARGB, 0, 0, 1073741824, 1));
    EXPECT_EQ(Files(), before);
    // Exactly 4,294,967,292 bytes would still be admitted.
    EXPECT_TRUE(vlm::detail::ProxyFileAdmitted(vlm::PixelFormat32bppARGB, 1073741823, 1));
    // One more pixel makes 2^32 bytes, which would wrap to 0 in 32-bit arithmetic.
    EXPECT_FALSE(vlm::detail::ProxyFileAdmitted(vlm::PixelFormat32bppARGB, 1073741824, 1));
}

TEST_F(ProxyLevel, FailuresOfTheSystemLeaveNoMapping) {
    const FileMappingOp ops[] = {FileMappingOp::FindTempFolder, FileMappingOp::CreateFile,
                                 FileMappingOp::Reserve, FileMappingOp::CreateMapping};
    for (FileMappingOp op : ops) {
        // Armed before the level exists, so the first operation of that kind is the level's own.
        vlm::detail::FailFileMappingOp(op, 1);
        MapFileProxyBitmap level;
        EXPECT_FALSE(level.CreateProxyFile(vlm::PixelFormat24bppRGB, 200, 200, 200, 200));
        EXPECT_FALSE(level.HasMapping());
        EXPECT_EQ(level.Width(), 0u);
        // Close() has to cope with a level that stopped at any of these stages, with or without a
        // file.
        level.Close();
    }
}

TEST_F(ProxyLevel, ViewSizeSettingRoundsUpToFourIn32Bits) {
    struct Case {
        const wchar_t* text;
        uint32_t expected;
    };
    // The results follow from adding 3 and clearing the low two bits in 32 bits. 10 becomes 13,
    // then 12. -1 is 4,294,967,295, wraps to 2 and ends as 0, whereas -4 is 4,294,967,292, does
    // not wrap and stays as it is.
    const Case cases[] = {
        {L"10", 12},          {L"4", 4}, {L"-1", 0}, {L"-3", 0},
        {L"-4", 4294967292u}, {L"0", 0}, {L"1", 4},  {L"2147483647", 2147483648u}};
    for (const Case& c : cases) {
        settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", c.text);
        // A new level for each case, so no answer can come from a value that an earlier object had
        // read.
        EXPECT_EQ(MapFileProxyBitmap().MaxViewSize(), c.expected) << vlmtest::Narrow(c.text);
    }
    settings.Erase(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation");
    // Without the setting the view size is 8 MiB.
    EXPECT_EQ(MapFileProxyBitmap().MaxViewSize(), 8388608u);
    EXPECT_EQ(vlm::detail::RoundViewSize(0xFFFFFFFFu), 0u);
}

TEST_F(ProxyLevel, CloseIsRepeatableAndLeavesNoFile) {
    // Held by pointer so that the destructor can run before the last look at the folder.
    auto level = std::make_unique<MapFileProxyBitmap>();
    ASSERT_TRUE(
        level->BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat24bppRGB, 600, 600, 600, 600));
    // A second level must exist, or the check that Close() drops the chain would prove nothing.
    ASSERT_NE(level->Next(), nullptr);
#ifdef _WIN32
    // Named while open, each held by its level.
    EXPECT_EQ(tmp.Files().size(), vlmtest::OpenProxyFiles(tmp.path()));
    EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
#else
    // Here the folder shows no entry even while the levels are open.
    EXPECT_TRUE(tmp.Files().empty());
#endif
    level->Close();
    EXPECT_FALSE(level->IsValid());
    EXPECT_FALSE(level->HasFile());
    EXPECT_EQ(level->Next(), nullptr);
    level->Close();
    level.reset();  // the destructor closes once more
    EXPECT_TRUE(tmp.Files().empty());
}

TEST_F(ProxyLevel, ChainSizesValidityAndScales) {
    // 1,001 x 999: 500 x 499, 250 x 249, then 125 x 124 which is refused.
    MapFileProxyBitmap top;
    ASSERT_TRUE(
        top.BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat24bppRGB, 1001, 999, 1001, 999));
    struct Expected {
        uint32_t width, height;
        bool valid;
    };
    // Sides are halved with the remainder dropped. The refused level stays in the chain as a last,
    // invalid node of size 0 x 0, and only after it does Next() return null.
    const Expected expected[] = {
        {1001, 999, true}, {500, 499, true}, {250, 249, true}, {0, 0, false}};
    const MapFileProxyBitmap* level = &top;
    for (const Expected& e : expected) {
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->Width(), e.width);
        EXPECT_EQ(level->Height(), e.height);
        EXPECT_EQ(level->IsValid(), e.valid);
        if (e.valid) {
            // Scales relate to the top, not to the level above, and use the truncated sizes: 500 /
            // 1001, not 0.5. The same division is done here, so exact comparison works.
            EXPECT_EQ(level->ScaleX(), static_cast<double>(e.width) / 1001);
            EXPECT_EQ(level->ScaleY(), static_cast<double>(e.height) / 999);
        }
        level = level->Next();
    }
    EXPECT_EQ(level, nullptr);
    const MapFileProxyBitmap* refused = top.Next()->Next()->Next();
    EXPECT_EQ(refused->ScaleX(), 125.0 / 1001);  // set whether or not the level was made
    EXPECT_EQ(refused->ScaleY(), 124.0 / 999);
    EXPECT_EQ(top.Next()->Next()->ScaleX(), 250.0 / 1001);
    EXPECT_EQ(top.Next()->Next()->ScaleY(), 249.0 / 999);
}

TEST_F(ProxyLevel, PlannedChainsOfLargeImages) {
    using Plan = std::vector<vlm::detail::PlannedLevel>;
    // Writes a plan as text, with "!" after a level that is planned but cannot be made.
    auto sizes = [](const Plan& plan) {
        std::vector<std::string> out;
        for (const auto& l : plan)
            out.push_back(std::to_string(l.width) + "x" + std::to_string(l.height) +
                          (l.made ? "" : "!"));
        return out;
    };
    // Below the top, one side of 128 is enough to go on: 156x46 is made, and 78x23 ends the chain.
    EXPECT_EQ(sizes(vlm::detail::PlanPyramid(vlm::PixelFormat24bppRGB, 10000, 3000)),
              (std::vector<std::string>{"10000x3000", "5000x1500", "2500x750", "1250x375",
                                        "625x187", "312x93", "156x46", "78x23!"}));
    // The top itself is judged more strictly: half of 200 is 100, below 128, so no level is even
    // tried.
    EXPECT_EQ(sizes(vlm::detail::PlanPyramid(vlm::PixelFormat24bppRGB, 200000, 200)),
              (std::vector<std::string>{"200000x200"}));
    // Half of 256 is just 128, so this chain starts and then runs on by its width alone, until
    // halving a height of 1 leaves no rows.
    EXPECT_EQ(
        sizes(vlm::detail::PlanPyramid(vlm::PixelFormat24bppRGB, 120000, 256)),
        (std::vector<std::string>{"120000x256", "60000x128", "30000x64", "15000x32", "7500x16",
                                  "3750x8", "1875x4", "937x2", "468x1", "234x0!"}));
    EXPECT_EQ(sizes(vlm::detail::PlanPyramid(12345, 1000, 1000)),
              (std::vector<std::string>{"1000x1000", "500x500!"}));
}

TEST_F(ProxyLevel, ImagesAbove32BitsOfPixelsStartTheirPyramidBelowThem) {
    // The first level averaged from the source: RGB 35,000 x 35,000 is
    // 3,675,000,000 bytes, a file; ARGB's 4,900,000,000 is not, so it starts
    // one half lower. Past 2^46 source pixels no pass averages them.
    const struct {
        uint32_t format, width, height, halvings;
        vlm::detail::FirstLevel expected;
    } cases[] = {
        {vlm::PixelFormat24bppRGB, 70000, 70000, 1, {1, 35000, 35000}},
        {vlm::PixelFormat24bppRGB, 70001, 70001, 1, {1, 35000, 35000}},
        {vlm::PixelFormat32bppARGB, 70000, 70000, 1, {0, 0, 0}},
        {vlm::PixelFormat32bppARGB, 70000, 70000, 2, {2, 17500, 17500}},
        {vlm::PixelFormat24bppRGB, (1u << 23) + 2, 1u << 23, 5, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        // All zeros mean that no level can start at that depth. The caller picks the number of
        // halvings, and LevelBelow does not look further down by itself, as the two ARGB cases
        // show.
        const vlm::detail::FirstLevel level =
            vlm::detail::LevelBelow(c.format, c.width, c.height, c.halvings);
        EXPECT_EQ(level.halvings, c.expected.halvings) << c.width << "x" << c.height;
        EXPECT_EQ(level.width, c.expected.width) << c.width << "x" << c.height;
        EXPECT_EQ(level.height, c.expected.height) << c.width << "x" << c.height;
    }
}

TEST_F(ProxyLevel, RealChainOfAVeryWideImageEndsWithAZeroHeightLevel) {
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat16bppGrayScale, 120000,
                               256, 120000, 256));
    // The plan serves as the expected result, so this also ties PlanPyramid to what BuildProxy
    // really does, down to the last level that is not made.
    const auto plan = vlm::detail::PlanPyramid(vlm::PixelFormat16bppGrayScale, 120000, 256);
    const MapFileProxyBitmap* level = &top;
    for (size_t i = 0; i < plan.size(); ++i) {
        ASSERT_NE(level, nullptr) << i;
        EXPECT_EQ(level->IsValid(), plan[i].made) << i;
        // Sizes are compared for made levels only: the plan keeps 234 x 0 for the last one.
        if (plan[i].made) {
            EXPECT_EQ(level->Width(), plan[i].width);
            EXPECT_EQ(level->Height(), plan[i].height);
        }
        level = level->Next();
    }
    EXPECT_EQ(level, nullptr);
    const MapFileProxyBitmap* last = &top;
    while (last->Next() != nullptr) last = last->Next();
    // 234 x 0 got its file but no mapping, and gave the file up at once.
    EXPECT_FALSE(last->HasFile());
    EXPECT_FALSE(last->HasMapping());
}

TEST_F(ProxyLevel, TopAloneWhenHalfASideIsBelow128) {
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat16bppGrayScale, 200000,
                               200, 200000, 200));
    EXPECT_TRUE(top.IsValid());
    // No node at all, unlike a level that was tried and failed, which remains as an invalid one.
    EXPECT_EQ(top.Next(), nullptr);
}

TEST_F(ProxyLevel, UnknownFormatGivesOneInvalidLevelBelowTheTop) {
    MapFileProxyBitmap top;
    // The top can be stored in an unknown format, but no smaller level can be made from it. The
    // failed 300 x 300 attempt ends the chain without making BuildProxy fail.
    ASSERT_TRUE(top.BuildProxy(vlmtest::PatternReader{}, 12345, 600, 600, 600, 600));
    EXPECT_TRUE(top.IsValid());
    ASSERT_NE(top.Next(), nullptr);
    EXPECT_FALSE(top.Next()->IsValid());
    EXPECT_EQ(top.Next()->Next(), nullptr);
}

TEST_F(ProxyLevel, FullDiskEndsTheChainAtTheLevelItHits) {
    // Reservations: top, level 1, then level 2 fails.
    vlm::detail::FailFileMappingOp(FileMappingOp::Reserve, 3);
    MapFileProxyBitmap top;
    // Still true: a lower level that fails costs only itself and those below it, here from 256 x
    // 256 down.
    ASSERT_TRUE(
        top.BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat24bppRGB, 1024, 1024, 1024, 1024));
    EXPECT_TRUE(top.IsValid());
    ASSERT_NE(top.Next(), nullptr);
    EXPECT_TRUE(top.Next()->IsValid());
    ASSERT_NE(top.Next()->Next(), nullptr);
    EXPECT_FALSE(top.Next()->Next()->IsValid());
    EXPECT_EQ(top.Next()->Next()->Next(), nullptr);
}

TEST_F(ProxyLevel, BuildLevelOnAClosedLevelIsRefused) {
    MapFileProxyBitmap parent;
    ASSERT_TRUE(parent.CreateProxyFile(vlm::PixelFormat24bppRGB, 300, 300, 300, 300));
    MapFileProxyBitmap level;
    level.MarkClosed();
    // 150 x 150 would be large enough, so it is the flag set beforehand that stops the build,
    // before any file.
    EXPECT_FALSE(level.BuildLevel(&parent, vlm::PixelFormat24bppRGB, 300, 300, 150, 150));
    EXPECT_FALSE(level.HasFile());
    // A closed parent cancels a level not yet made, too.
    MapFileProxyBitmap child;
    parent.MarkClosed();
    EXPECT_FALSE(child.BuildLevel(&parent, vlm::PixelFormat24bppRGB, 300, 300, 150, 150));
    EXPECT_FALSE(child.HasFile());
    EXPECT_FALSE(child.IsClosed());  // once that build is over, only its own flag counts
}

TEST_F(ProxyLevel, LevelContentIsTheDownsampledParent) {
    // Each level of a built chain holds its parent averaged 2:1 (all sides even).
    MapFileProxyBitmap top;
    ASSERT_TRUE(
        top.BuildProxy(vlmtest::PatternReader{}, vlm::PixelFormat32bppARGB, 512, 512, 512, 512));
    const MapFileProxyBitmap* parent = &top;
    // Covers 256 x 256 and 128 x 128, and stops at 64 x 64, which is too small to be made.
    for (const MapFileProxyBitmap* level = top.Next(); level != nullptr && level->IsValid();
         parent = level, level = level->Next()) {
        const auto above = vlmtest::ReadLevel(*parent);
        const auto here = vlmtest::ReadLevel(*level);
        ASSERT_FALSE(here.empty());
        for (uint32_t y = 0; y < level->Height(); ++y) {
            for (uint32_t b = 0; b < level->Width() * 4; ++b) {
                const uint32_t x = b / 4, c = b % 4;
                // Pixel x comes from source pixels 2x and 2x + 1, at bytes 8x and 8x + 4, in rows
                // 2y and 2y + 1. Each channel, alpha included, is averaged on its own.
                const uint32_t sum = above[(2 * y) * parent->Stride() + 8 * x + c] +
                                     above[(2 * y) * parent->Stride() + 8 * x + 4 + c] +
                                     above[(2 * y + 1) * parent->Stride() + 8 * x + c] +
                                     above[(2 * y + 1) * parent->Stride() + 8 * x + 4 + c];
                // Adding 2 before dividing rounds halves up: a sum of 6 gives 2, a sum of 5 gives
                // 1.
                ASSERT_EQ(here[y * level->Stride() + b], (sum + 2) / 4)
                    << level->Width() << " " << y << " " << b;
            }
        }
    }
}

}  // namespace
