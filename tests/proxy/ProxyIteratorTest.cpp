// The row iterator: views per block of rows, offsets and deltas, the end of
// the rows, closed levels and failed views.
#include <gtest/gtest.h>

#include <vector>

#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::MapFileProxyBitmap;
using vlm::ProxyIterator;
using vlm::detail::FileMappingOp;

// Each test builds a small level with Make, points a ProxyIterator at it with Init, and checks the
// rows Next hands out together with the iterator's own bookkeeping fields. Settings must be in
// place before Init, and ObserveViews has to run before the first Next if the test compares the
// recorded views.
class ProxyIteratorTest : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedSettings settings;
    // Byte offset and byte length of each view, in the order they were mapped.
    std::vector<std::pair<uint64_t, uint64_t>> views;

    // Records from this call on, so the tests call it after Make and before the first Next.
    void ObserveViews() {
        vlm::detail::SetViewObserver([this](uint64_t offset, uint64_t length, vlm::ViewAccess) {
            views.emplace_back(offset, length);
        });
    }
    // A 24-bit level of 2,000 pixels (stride 6,000) and `rows` rows.
    static void Make(MapFileProxyBitmap& level, uint32_t rows) {
        // 2,000 pixels of 3 bytes give the 6,000-byte stride. ASSERT_TRUE returns without a value,
        // which is why this helper has to be void.
        ASSERT_TRUE(level.CreateProxyFile(vlm::PixelFormat24bppRGB, 2000, rows, 2000, rows));
        ASSERT_EQ(level.Stride(), 6000u);
    }
};

TEST_F(ProxyIteratorTest, OneRowThenNothing) {
    MapFileProxyBitmap level;
    Make(level, 1);
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    EXPECT_TRUE(it.ready);
    EXPECT_NE(it.Next(), nullptr);
    // The end is sticky: further calls keep giving null.
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.Next(), nullptr);
}

TEST_F(ProxyIteratorTest, HundredRowsThroughOneView) {
    MapFileProxyBitmap level;
    Make(level, 100);
    ObserveViews();
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    // The rows of a view are capped at the level's height; the size limit alone would allow far
    // more than 100.
    EXPECT_EQ(it.rowsPerView, 100u);
    EXPECT_EQ(it.bytesPerView, 600000u);
    uint8_t* first = nullptr;
    for (uint32_t r = 0; r < 100; ++r) {
        uint8_t* row = it.Next();
        ASSERT_NE(row, nullptr) << r;
        if (r == 0) first = row;
        // Rows of one view are contiguous, so a row pointer is the view's first row plus a
        // multiple of the stride.
        EXPECT_EQ(row, first + r * 6000);
    }
    EXPECT_TRUE(it.view.IsMapped());
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_FALSE(it.view.IsMapped());  // unmapped by the call that gave null
    EXPECT_EQ(views, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 600000}}));
}

TEST_F(ProxyIteratorTest, ElevenRowsPerViewAtTheWindowsGranularity) {
    // Setting 66,000 and stride 6,000: 11 rows a view; the second starts at
    // row 11, byte 66,000, mapped at 65,536 with delta 464.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"66000");
    vlm::detail::SetAllocationGranularity(65536);
    MapFileProxyBitmap level;
    Make(level, 30);
    ObserveViews();
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapWrite);
    EXPECT_EQ(it.granularity, 65536u);
    EXPECT_EQ(it.rowsPerView, 11u);
    EXPECT_EQ(it.bytesPerView, 66000u);
    for (int r = 0; r < 11; ++r) ASSERT_NE(it.Next(), nullptr);
    uint8_t* row11 = it.Next();
    ASSERT_NE(row11, nullptr);
    EXPECT_EQ(it.viewFirstRow, 11u);
    EXPECT_EQ(it.viewEndRow, 22u);
    EXPECT_EQ(it.view.Offset(), 65536u);
    EXPECT_EQ(row11 - it.view.Data(), 464);
    for (int r = 12; r < 30; ++r) ASSERT_NE(it.Next(), nullptr);
    EXPECT_EQ(it.Next(), nullptr);
    // The third view starts at row 22, byte 132,000, which rounds down to 131,072 and leaves a
    // delta of 928. Its length is the 8 remaining rows plus that delta, not a full 11 rows.
    EXPECT_EQ(views, (std::vector<std::pair<uint64_t, uint64_t>>{
                         {0, 66000}, {65536, 66000 + 464}, {131072, 8 * 6000 + 928}}));
}

TEST_F(ProxyIteratorTest, RowLongerThanHalfTheViewGetsAViewOfItsOwn) {
    // Two rows need 12,000 bytes, 4 more than this limit, so 11,996 / 6,000 leaves one row per
    // view and five rows take five views.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"11996");
    MapFileProxyBitmap level;
    Make(level, 5);
    ObserveViews();
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    EXPECT_EQ(it.rowsPerView, 1u);
    for (int r = 0; r < 5; ++r) ASSERT_NE(it.Next(), nullptr);
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(views.size(), 5u);
}

TEST_F(ProxyIteratorTest, NotReadyForLongRowsOrNoFile) {
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"5999");  // rounds to 6,000: fits
    MapFileProxyBitmap level;
    Make(level, 3);
    ProxyIterator fits;
    fits.Init(&level, vlm::kFileMapRead);
    EXPECT_TRUE(fits.ready);
    // 5,996 stays below the 6,000-byte stride, so not even one row fits and Init leaves the
    // iterator not ready.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"5996");
    ProxyIterator tooLong;
    tooLong.Init(&level, vlm::kFileMapRead);
    EXPECT_FALSE(tooLong.ready);
    EXPECT_EQ(tooLong.Next(), nullptr);
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"-1");  // 0
    ProxyIterator zero;
    zero.Init(&level, vlm::kFileMapRead);
    EXPECT_EQ(zero.Next(), nullptr);
    settings.Erase(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator");
    MapFileProxyBitmap empty;
    ProxyIterator noFile;
    noFile.Init(&empty, vlm::kFileMapRead);
    // With the setting erased, the default limit of 128 MiB applies, and it is filled in even
    // though the level has no file.
    EXPECT_EQ(noFile.maxViewSize, 134217728u);
    EXPECT_FALSE(noFile.ready);
    EXPECT_EQ(noFile.Next(), nullptr);
}

TEST_F(ProxyIteratorTest, ClosedLevelGivesNoMoreRowsAndReleaseStillUnmaps) {
    MapFileProxyBitmap level;
    Make(level, 10);
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    ASSERT_NE(it.Next(), nullptr);
    level.MarkClosed();
    // Unlike the end of the rows, a closed level gives null without unmapping, so the view stays
    // mapped until Release.
    EXPECT_EQ(it.Next(), nullptr);
    EXPECT_EQ(it.nextRow, 1u);  // nothing changed
    EXPECT_TRUE(it.view.IsMapped());
    it.Release();
    EXPECT_FALSE(it.view.IsMapped());
    EXPECT_FALSE(it.ready);
}

TEST_F(ProxyIteratorTest, FailedViewSkipsItsRowAndTheNextCallMapsAFreshBlock) {
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"18000");  // 3 rows a view
    MapFileProxyBitmap level;
    Make(level, 9);
    std::vector<uint8_t> bytes(9 * 6000);
    // The first byte of row r holds r + 1, so a value read back tells which row it came from.
    for (uint32_t r = 0; r < 9; ++r) bytes[r * 6000] = static_cast<uint8_t>(r + 1);
    ASSERT_TRUE(vlmtest::WriteLevel(level, bytes));
    ProxyIterator it;
    it.Init(&level, vlm::kFileMapRead);
    for (uint8_t r = 1; r <= 3; ++r) ASSERT_EQ(*it.Next(), r);
    // Armed only after rows 0 to 2 are read, so it hits the mapping that row 3 needs.
    vlm::detail::FailFileMappingOp(FileMappingOp::MapView, 1);
    EXPECT_EQ(it.Next(), nullptr);  // row 3 is lost
    // An end of 0 lies at or before any next row, so the following call has to map again.
    EXPECT_EQ(it.viewEndRow, 0u);
    EXPECT_FALSE(it.view.IsMapped());
    const uint8_t* row4 = it.Next();
    ASSERT_NE(row4, nullptr);
    EXPECT_EQ(*row4, 5);
    // The fresh block starts at the row asked for, not at a multiple of 3: it covers rows 4 to 6,
    // and rows 7 and 8 come from a shorter last view.
    EXPECT_EQ(it.viewFirstRow, 4u);
    EXPECT_EQ(it.viewEndRow, 7u);
    for (uint8_t r = 6; r <= 9; ++r) ASSERT_EQ(*it.Next(), r);
    EXPECT_EQ(it.Next(), nullptr);
}

TEST_F(ProxyIteratorTest, WritesThroughOneIteratorAreReadThroughAnother) {
    // 20,000 / 6,000 gives 3 rows a view, so an iterator needs six views for 17 rows, the last
    // with 2 rows. The comparison therefore also covers the view boundaries.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForIterator", L"20000");
    MapFileProxyBitmap level;
    Make(level, 17);
    const auto bytes = vlmtest::RandomBytes(17 * 6000, 9);
    ASSERT_TRUE(vlmtest::WriteLevel(level, bytes));
    EXPECT_EQ(vlmtest::ReadLevel(level), bytes);
}

}  // namespace
