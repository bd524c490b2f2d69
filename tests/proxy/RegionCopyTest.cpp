// Copying a rectangle of a level into a new bitmap: bytes and padding, the
// buffer description, the views it maps, every way it fails.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::MapFileProxyBitmap;
using vlm::detail::FileMappingOp;

// Exercises copying a rectangle out of a file-backed level into a bitmap that lies over a separate
// pixel buffer. Make fills a level with reproducible random bytes, CopyRegion copies from it, and
// ExpectCopy compares the result with those bytes and then releases bitmap and buffer. Faults,
// settings and the view observer are process-wide, so the fixture's members and destructor put
// them back between tests. Tests that count or fail mappings arm their hooks after Make, because
// filling the level maps views as well.
class RegionCopy : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedSettings settings;

    // The two allocation counters have no scope object of their own, so they are disarmed here,
    // where -1 means that no allocation fails. A counter left armed would make allocations fail in
    // later tests of the same process.
    ~RegionCopy() override {
        vlm::detail::SetPixelBufferAllocFailAfter(-1);
        vlm::detail::SetGdipAllocFailAfter(-1);
    }

    // A level of width x height in `format` with random bytes; returns them.
    static std::vector<uint8_t> Make(MapFileProxyBitmap& level, uint32_t format, uint32_t width,
                                     uint32_t height) {
        EXPECT_TRUE(level.CreateProxyFile(format, width, height, width, height));
        // Whole strides are filled, so the level's own row padding is random too. The seed depends
        // on the size alone: levels of equal width and height draw from the same byte sequence.
        auto bytes = vlmtest::RandomBytes(size_t{level.Stride()} * height, width * 31 + height);
        EXPECT_TRUE(vlmtest::WriteLevel(level, bytes));
        return bytes;
    }

    // Checks the copied bitmap byte for byte against the level and releases it.
    static void ExpectCopy(Gdiplus::Bitmap* bitmap, const PixelBufferInfo& info,
                           const std::vector<uint8_t>& level, uint32_t levelStride, uint32_t x,
                           uint32_t y, uint32_t w, uint32_t h, uint32_t bytesPerPixel,
                           int32_t expectedStride) {
        ASSERT_NE(bitmap, nullptr);
        ASSERT_NE(info.scan0, nullptr);
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.height, h);
        EXPECT_EQ(info.stride, expectedStride);
        PixelBufferInfo native{};
        // The bitmap object must report the same address and stride as info, which shows that it
        // uses the buffer in place instead of holding a copy.
        ASSERT_TRUE(vlm::DescribeBitmapObject(bitmap, &native));
        EXPECT_EQ(native.scan0, info.scan0);
        EXPECT_EQ(native.stride, expectedStride);
        for (uint32_t i = 0; i < h; ++i) {
            const uint8_t* out = info.scan0 + size_t{i} * expectedStride;
            // Rows of the level are levelStride apart, not the copy's stride. In a 24-bit level
            // 301 pixels wide (stride 904), the rectangle at x 10, y 20 starts at byte 904 * 20 +
            // 10 * 3 = 18,110.
            const uint8_t* in =
                level.data() + size_t{levelStride} * (y + i) + size_t{x} * bytesPerPixel;
            ASSERT_EQ(std::memcmp(out, in, size_t{w} * bytesPerPixel), 0) << "row " << i;
            // Padding must hold the fixed value 0x7F and not the level's bytes. For 17 pixels of 3
            // bytes, 51 of the 52 stride bytes are pixels and only byte 51 is checked here.
            for (size_t b = size_t{w} * bytesPerPixel; b < static_cast<size_t>(expectedStride);
                 ++b) {
                ASSERT_EQ(out[b], 0x7F) << "padding of row " << i;
            }
        }
        // The bitmap goes first because its pixels lie in the buffer. Deleting it does not free
        // that memory, so the buffer needs its own call.
        delete bitmap;
        vlm::FreePixelBuffer(info.scan0);
    }
};

TEST_F(RegionCopy, PixelsAndPaddingByFormat) {
    struct Case {
        uint32_t format, bytesPerPixel, x, y, w, h;
        int32_t stride;
    };
    // The expected stride is the row's pixel bytes rounded up to a multiple of four: 301 * 3 = 903
    // gives 904, while 7 * 4 = 28 stays as it is. The third case uses the full height of the
    // level, the last one its full width.
    const Case cases[] = {
        {vlm::PixelFormat24bppRGB, 3, 10, 20, 3, 4, 12},      // bytes 9 to 11 padding
        {vlm::PixelFormat16bppGrayScale, 2, 7, 1, 5, 9, 12},  // 10 of 12 bytes pixels
        {vlm::PixelFormat32bppARGB, 4, 0, 0, 300, 200, 1200},
        {vlm::PixelFormat32bppCMYK, 4, 1, 1, 7, 3, 28},
        {vlm::PixelFormat24bppRGB, 3, 0, 0, 301, 199, 904},
    };
    for (const Case& c : cases) {
        MapFileProxyBitmap level;
        const auto bytes = Make(level, c.format, 301, 200);
        PixelBufferInfo info{};
        Gdiplus::Bitmap* bitmap = level.CopyRegion(c.x, c.y, c.w, c.h, info);
        // ExpectCopy does not look at the pixel format, so it is checked here.
        EXPECT_EQ(info.pixelFormat, c.format);
        ExpectCopy(bitmap, info, bytes, level.Stride(), c.x, c.y, c.w, c.h, c.bytesPerPixel,
                   c.stride);
    }
}

TEST_F(RegionCopy, BottomRightCornerEndsOnTheLastByte) {
    MapFileProxyBitmap level;
    const auto bytes =
        Make(level, vlm::PixelFormat24bppRGB, 333, 130);  // stride 1,000: 1 byte of row padding
    PixelBufferInfo info{};
    // The last pixel byte copied is 129 * 1,000 + 332 * 3 + 2 = 129,998 of 130,000 row bytes.
    // Reading a full stride from column 316 of the last row would run past the end.
    Gdiplus::Bitmap* bitmap = level.CopyRegion(333 - 17, 130 - 9, 17, 9, info);
    ExpectCopy(bitmap, info, bytes, level.Stride(), 316, 121, 17, 9, 3, 52);
}

TEST_F(RegionCopy, RectanglePastTheFileFailsAndLeavesNoBuffer) {
    MapFileProxyBitmap level;
    Make(level, vlm::PixelFormat24bppRGB, 200, 150);
    // With stride 600 the rows take 90,000 bytes. The first rectangle needs row 150 of rows 0 to
    // 149, the second ends at 149 * 600 + 201 * 3 = 90,003, and the third starts exactly at
    // 90,000. The last starts at 2,400,000,000,000, an offset that does not fit in 32 bits.
    const uint32_t rects[][4] = {
        {0, 140, 10, 11}, {150, 149, 51, 1}, {0, 150, 1, 1}, {0, 4000000000u, 1, 1}};
    for (const auto& r : rects) {
        PixelBufferInfo info{};
        EXPECT_EQ(level.CopyRegion(r[0], r[1], r[2], r[3], info), nullptr);
        // Here the copy has begun to fill info before it fails: the requested size stays in it,
        // but the buffer pointer must be null so that a caller cannot use or free it.
        EXPECT_EQ(info.scan0, nullptr);
        EXPECT_EQ(info.width, r[2]);
        EXPECT_EQ(info.height, r[3]);
    }
}

TEST_F(RegionCopy, LevelWithoutFileOrWithLongRowsLeavesInfoAlone) {
    // Recognisable values in every field show whether a refused call wrote to info. The pointer is
    // only compared, never followed.
    PixelBufferInfo info{11, 22, 33, 44, reinterpret_cast<uint8_t*>(0x1234), 55};
    MapFileProxyBitmap empty;
    EXPECT_EQ(empty.CopyRegion(0, 0, 1, 1, info), nullptr);
    MapFileProxyBitmap zeroRows;
    zeroRows.CreateProxyFile(vlm::PixelFormat24bppRGB, 200, 0, 200, 0);
    EXPECT_EQ(zeroRows.CopyRegion(0, 0, 1, 1, info), nullptr);
    // A row of 600 bytes does not fit in a view of 500, so this level cannot serve even a single
    // pixel.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"500");
    MapFileProxyBitmap longRows;
    longRows.CreateProxyFile(vlm::PixelFormat24bppRGB, 200, 150, 200, 150);  // stride 600
    EXPECT_EQ(longRows.CopyRegion(0, 0, 1, 1, info), nullptr);
    EXPECT_EQ(info.width, 11u);
    EXPECT_EQ(info.height, 22u);
    EXPECT_EQ(info.stride, 33);
    EXPECT_EQ(info.pixelFormat, 44u);
    EXPECT_EQ(info.scan0, reinterpret_cast<uint8_t*>(0x1234));
}

TEST_F(RegionCopy, RowsShareViewsOfAtMostTheViewSizeAtAlignedOffsets) {
    // Stride 6,000; view size 100,000: a view holds up to 16 rows of the
    // rectangle (fewer when the alignment delta is large), never one per row.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"100000");
    // A fixed granularity makes the offsets the same on every platform. The rectangle starts at
    // byte 10 * 6,000 + 100 * 3 = 60,300, which aligns down to offset 0; the 60,300 bytes in front
    // count towards the view's length.
    vlm::detail::SetAllocationGranularity(65536);
    MapFileProxyBitmap level;
    const auto bytes = Make(level, vlm::PixelFormat24bppRGB, 2000, 300);
    std::vector<std::pair<uint64_t, uint64_t>> views;
    // Set only after Make, whose write views would otherwise be recorded and fail the access
    // check.
    vlm::detail::SetViewObserver([&](uint64_t offset, uint64_t length, vlm::ViewAccess access) {
        EXPECT_EQ(access, vlm::ViewAccess::Read);
        views.emplace_back(offset, length);
    });
    PixelBufferInfo info{};
    Gdiplus::Bitmap* bitmap = level.CopyRegion(100, 10, 800, 250, info);
    // The observer refers to the local list of views, so it is removed as soon as the copy is
    // done.
    vlm::detail::SetViewObserver({});
    ExpectCopy(bitmap, info, bytes, level.Stride(), 100, 10, 800, 250, 3, 2400);
    // Each view covers whole rows from the first to the last of its rows: at
    // most 1 + (100,000 - 2,400) / 6,000 = 17 rows, at least 1 + (100,000 -
    // 65,535 - 2,400) / 6,000 = 6 rows; 250 rows need 15 to 42 views.
    EXPECT_GE(views.size(), 15u);
    EXPECT_LE(views.size(), 42u);
    uint64_t covered = 0;
    for (const auto& [offset, length] : views) {
        EXPECT_EQ(offset % 65536, 0u);
        EXPECT_LE(length, 100000u);
        // Each view must end beyond the one before it, so none is mapped twice and the copy only
        // moves forward.
        EXPECT_GT(offset + length, covered);
        covered = offset + length;
    }
    EXPECT_EQ(covered, 6000u * 259 + 300 + 2400);  // ends with the last byte of the rectangle
}

TEST_F(RegionCopy, DefaultViewSizeServesADisplayRequestInOneView) {
    MapFileProxyBitmap level;
    const auto bytes = Make(level, vlm::PixelFormat24bppRGB, 1250, 937);
    // The counter already includes the views Make mapped, so only the difference belongs to the
    // copy. The rectangle spans 599 * 3,752 + 2,400 = 2,249,848 bytes of the file, which the
    // default view size has to hold.
    const uint64_t before = vlm::detail::FileMappingOpCount(FileMappingOp::MapView);
    PixelBufferInfo info{};
    Gdiplus::Bitmap* bitmap = level.CopyRegion(0, 0, 800, 600, info);
    EXPECT_EQ(vlm::detail::FileMappingOpCount(FileMappingOp::MapView) - before, 1u);
    ExpectCopy(bitmap, info, bytes, level.Stride(), 0, 0, 800, 600, 3, 2400);
}

TEST_F(RegionCopy, FailuresFreeTheBufferAndTheBitmap) {
    // The 100 rows copied below need at least five views of 20 rows, so a second view to fail does
    // exist.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"12000");  // 20 rows a view
    MapFileProxyBitmap small;
    Make(small, vlm::PixelFormat24bppRGB, 200, 150);
    struct Case {
        const char* what;
        FileMappingOp op;  // FindTempFolder stands for "no platform failure"
        uint32_t nth;
        int64_t bufferAllocs, bitmapAllocs;
    };
    const Case cases[] = {
        {"second view", FileMappingOp::MapView, 2, -1, -1},
        {"first unmap", FileMappingOp::UnmapView, 1, -1, -1},
        {"pixel buffer", FileMappingOp::FindTempFolder, 0, 0, -1},
        {"bitmap object", FileMappingOp::FindTempFolder, 0, -1, 0},
    };
    for (const Case& c : cases) {
        // Armed after the level has been filled, so the fault strikes inside CopyRegion. A count
        // of 0 arms no mapping fault and leaves the case to the allocation counters, where 0
        // refuses the first allocation.
        if (c.nth != 0) vlm::detail::FailFileMappingOp(c.op, c.nth);
        vlm::detail::SetPixelBufferAllocFailAfter(c.bufferAllocs);
        vlm::detail::SetGdipAllocFailAfter(c.bitmapAllocs);
        PixelBufferInfo info{};
        EXPECT_EQ(small.CopyRegion(0, 0, 100, 100, info), nullptr) << c.what;
        EXPECT_EQ(info.scan0, nullptr) << c.what;
        EXPECT_EQ(info.width, 100u) << c.what;
        // Everything is disarmed before the next case, so that each one fails for its own reason
        // alone.
        vlm::detail::SetPixelBufferAllocFailAfter(-1);
        vlm::detail::SetGdipAllocFailAfter(-1);
        vlm::detail::ClearFileMappingFaults();
    }
}

}  // namespace
