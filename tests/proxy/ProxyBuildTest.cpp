// Building a pyramid from its top: which images get one, the chunked fill
// through the region reader, cancelling a build, progress, failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyTestHelpers.h"

namespace {

using vlm::MapFileProxyBitmap;
using vlm::detail::FileMappingOp;

class ProxyBuild : public ::testing::Test {
protected:
    vlmtest::ScopedFileMappingFaults faults;
    vlmtest::ScopedTmpDir tmp;
    vlmtest::ScopedSettings settings;

    static uint64_t Files() { return vlm::detail::FileMappingOpCount(FileMappingOp::CreateFile); }
};

TEST_F(ProxyBuild, UnpackRangeWithTheDefaultSettings) {
    EXPECT_EQ(vlm::detail::ReadMinImageSizeForUnpack(), 78905344u);
    EXPECT_EQ(vlm::detail::ReadMaxImageSizeForUnpack(), 2147483648u);
    struct Case {
        uint32_t format, width, height;
        uint64_t size;
        bool inRange;
    };
    const Case cases[] = {
        {vlm::PixelFormat24bppRGB, 5200, 5200, 81120000, true},
        {vlm::PixelFormat24bppRGB, 5000, 5000, 75000000, false},
        {vlm::PixelFormat32bppARGB, 30000, 20000, 2400000000, false},
        {vlm::PixelFormat32bppARGB, 4441, 4441, 78889924, false},
        {vlm::PixelFormat32bppARGB, 65536, 65536, 17179869184ull, false},
    };
    for (const Case& c : cases) {
        const uint64_t size = vlm::detail::UnpackedSize(c.format, c.width, c.height);
        EXPECT_EQ(size, c.size) << c.width << "x" << c.height;
        EXPECT_EQ(vlm::detail::UnpackedSizeInRange(size), c.inRange) << c.width << "x" << c.height;
    }
    // Both bounds are inclusive.
    EXPECT_TRUE(vlm::detail::UnpackedSizeInRange(78905344));
    EXPECT_FALSE(vlm::detail::UnpackedSizeInRange(78905343));
    EXPECT_TRUE(vlm::detail::UnpackedSizeInRange(2147483648ull));
    EXPECT_FALSE(vlm::detail::UnpackedSizeInRange(2147483649ull));
    // 16-bit gray 8,192 x 4,816 is exactly 78,905,344 bytes.
    EXPECT_EQ(vlm::detail::UnpackedSize(vlm::PixelFormat16bppGrayScale, 8192, 4816), 78905344u);
}

TEST_F(ProxyBuild, UnpackSettingsAreReadAtEveryBuildAsUnsigned) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"100");
    settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", L"-1");
    EXPECT_EQ(vlm::detail::ReadMinImageSizeForUnpack(), 100u);
    EXPECT_EQ(vlm::detail::ReadMaxImageSizeForUnpack(), 4294967295u);
    EXPECT_TRUE(vlm::detail::UnpackedSizeInRange(4294967295ull));
    EXPECT_FALSE(vlm::detail::UnpackedSizeInRange(4294967296ull));
    settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", L"1000000");
    EXPECT_FALSE(vlm::detail::UnpackedSizeInRange(1000001));
}

TEST_F(ProxyBuild, ImagesOutsideTheRangeOrTooSmallGetNoFile) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"100000");
    settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", L"1000000");
    struct Case {
        uint32_t width, height;
    };
    const Case refused[] = {
        {100, 100}, {127, 127}, {200, 100}, {600, 600}};  // small, tiny, 60,000, 1,080,000
    for (const Case& c : refused) {
        const uint64_t before = Files();
        std::vector<vlmtest::ReaderCall> calls;
        MapFileProxyBitmap top;
        EXPECT_FALSE(top.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB,
                                    c.width, c.height, c.width, c.height));
        EXPECT_EQ(Files(), before);
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(top.IsValid());
        EXPECT_EQ(top.Next(), nullptr);
    }
    MapFileProxyBitmap admitted;  // 300 x 300 x 3 = 270,000 bytes
    EXPECT_TRUE(admitted.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat24bppRGB, 300, 300,
                                    300, 300));
    EXPECT_TRUE(admitted.IsValid());
}

TEST_F(ProxyBuild, FillOf10000x3000InElevenChunks) {
    // Stride 30,000: 279 rows (8,370,000 bytes) per chunk, the last of 210.
    std::vector<vlmtest::ReaderCall> calls;
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB, 10000,
                               3000, 10000, 3000));
    EXPECT_TRUE(top.IsValid());
    ASSERT_EQ(calls.size(), 11u);
    for (size_t i = 0; i < calls.size(); ++i) {
        const uint32_t rows = i < 10 ? 279 : 210;
        EXPECT_EQ(calls[i].x, 0u);
        EXPECT_EQ(calls[i].y, 279u * i);
        EXPECT_EQ(calls[i].w, 10000u);
        EXPECT_EQ(calls[i].h, rows);
        EXPECT_EQ(calls[i].bw, 10000u);
        EXPECT_EQ(calls[i].bh, rows);
        EXPECT_EQ(calls[i].pixelFormat, vlm::PixelFormat24bppRGB);
    }
    // The levels below follow the documented sizes.
    const uint32_t widths[] = {5000, 2500, 1250, 625, 312, 156};
    const MapFileProxyBitmap* level = top.Next();
    for (uint32_t w : widths) {
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->Width(), w);
        EXPECT_TRUE(level->IsValid());
        level = level->Next();
    }
    ASSERT_NE(level, nullptr);
    EXPECT_FALSE(level->IsValid());  // 78 x 23
    EXPECT_EQ(level->Next(), nullptr);
}

TEST_F(ProxyBuild, EachChunkIsReadAndWrittenAtItsRows) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation",
                 L"70000");  // 11 rows of 6,000
    std::vector<std::pair<uint64_t, uint64_t>> writeViews;
    vlm::detail::SetViewObserver([&](uint64_t offset, uint64_t length, vlm::ViewAccess access) {
        if (access == vlm::ViewAccess::Write) writeViews.emplace_back(offset, length);
    });
    const uint64_t writesBefore = vlm::detail::FileMappingOpCount(FileMappingOp::Write);
    std::vector<vlmtest::ReaderCall> calls;
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB, 2000, 23,
                               2000, 23));
    vlm::detail::SetViewObserver({});
    ASSERT_EQ(calls.size(), 3u);  // 11 + 11 + 1 rows
    EXPECT_EQ(calls[1].y, 11u);
    EXPECT_EQ(calls[2].bh, 1u);
    // The chunks go to the file in one write each, not through views.
    EXPECT_EQ(vlm::detail::FileMappingOpCount(FileMappingOp::Write) - writesBefore, 3u);
    EXPECT_TRUE(writeViews.empty());
}

TEST_F(ProxyBuild, FilledBytesArriveInTheLevel) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"10000");
    int calls = 0;
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(vlmtest::PatternReader{&calls}, vlm::PixelFormat24bppRGB, 301, 130,
                               301, 130));
    EXPECT_EQ(calls, 12);  // 11 rows of 904 bytes per chunk
    const auto bytes = vlmtest::ReadLevel(top);
    ASSERT_EQ(bytes.size(), size_t{904} * 130);
    for (uint32_t r = 0; r < 130; ++r) {
        for (uint32_t b = 0; b < 903; ++b)
            ASSERT_EQ(bytes[r * 904 + b], vlmtest::PatternByte(r, b)) << r << " " << b;
    }
}

TEST_F(ProxyBuild, RowsLongerThanTheViewSizeLeaveTheTopInvalid) {
    // As a 24-bit image of 2,800,000 x 100 against the 8 MiB default, at a smaller scale.
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"1000");
    std::vector<vlmtest::ReaderCall> calls;
    MapFileProxyBitmap top;
    EXPECT_TRUE(top.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB, 400, 300,
                               400, 300));
    EXPECT_TRUE(top.HasMapping());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(top.IsValid());
    EXPECT_EQ(top.Next(), nullptr);
    // A view size of "-1" rounds to 0: every stride exceeds it.
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"-1");
    MapFileProxyBitmap other;
    EXPECT_TRUE(other.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB, 400,
                                 300, 400, 300));
    EXPECT_FALSE(other.IsValid());
    EXPECT_TRUE(calls.empty());
}

TEST_F(ProxyBuild, FailedFileOrViewDuringTheBuild) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    {
        vlm::detail::FailFileMappingOp(FileMappingOp::Reserve, 1);  // full disk at the top
        MapFileProxyBitmap top;
        EXPECT_FALSE(top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat24bppRGB, 300, 300,
                                    300, 300));
        EXPECT_FALSE(top.IsValid());
        EXPECT_FALSE(top.HasMapping());
    }
    {
        settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"10000");
        vlm::detail::FailFileMappingOp(FileMappingOp::Write, 3);  // the third chunk
        std::vector<vlmtest::ReaderCall> calls;
        MapFileProxyBitmap top;
        EXPECT_TRUE(top.BuildProxy(vlmtest::CountingReader{&calls}, vlm::PixelFormat24bppRGB, 300,
                                   300, 300, 300));
        EXPECT_EQ(calls.size(), 3u);
        EXPECT_FALSE(top.IsValid());
        EXPECT_EQ(top.Next(), nullptr);
    }
    {
        vlm::detail::FailFileMappingOp(FileMappingOp::Write, 1);
        MapFileProxyBitmap top;
        EXPECT_TRUE(top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat24bppRGB, 300, 300,
                                   300, 300));
        EXPECT_FALSE(top.IsValid());
    }
    {
        // The last view of level 1 cannot be released intact: level 1 ends
        // the chain as not valid, the top stays valid.
        vlm::detail::FailFileMappingOp(FileMappingOp::UnmapView, 1);
        MapFileProxyBitmap top;
        EXPECT_TRUE(top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat24bppRGB, 300, 300,
                                   300, 300));
        EXPECT_TRUE(top.IsValid());
        ASSERT_NE(top.Next(), nullptr);
        EXPECT_FALSE(top.Next()->IsValid());
    }
}

TEST_F(ProxyBuild, ClosedLevelIsNotBuilt) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    const uint64_t before = Files();
    MapFileProxyBitmap top;
    top.MarkClosed();
    EXPECT_FALSE(
        top.BuildProxy(vlmtest::CountingReader{}, vlm::PixelFormat24bppRGB, 300, 300, 300, 300));
    EXPECT_EQ(Files(), before);
}

// A reader whose calls wait, once they have begun, until `release` holds:
// the test acts while the fill is inside its first chunk, with explicit
// hand-offs instead of sleeps.
struct HeldReader {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    int calls = 0;
    std::function<bool()> release;

    vlm::RegionReader Reader() {
        return [this](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint8_t*) {
            std::unique_lock<std::mutex> lock(mutex);
            ++calls;
            entered = true;
            changed.notify_all();
            changed.wait(lock, release);
        };
    }
    void WaitUntilEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    // Runs `change` under the reader's mutex and wakes the held call.
    template <typename Change>
    void Release(Change change) {
        std::lock_guard<std::mutex> lock(mutex);
        change();
        changed.notify_all();
    }
};

TEST_F(ProxyBuild, MarkClosedDuringTheFillStopsAtTheNextChunk) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"10000");
    MapFileProxyBitmap top;
    bool released = false;
    HeldReader held;
    held.release = [&] { return released; };
    bool built = false;
    std::thread builder([&] {
        built = top.BuildProxy(held.Reader(), vlm::PixelFormat24bppRGB, 300, 300, 300, 300);
    });
    held.WaitUntilEntered();
    held.Release([&] {
        top.MarkClosed();  // lock-free while the builder holds the level lock
        released = true;
    });
    builder.join();
    EXPECT_TRUE(built);
    EXPECT_EQ(held.calls, 1);
    EXPECT_FALSE(top.IsValid());
    EXPECT_EQ(top.Next(), nullptr);
    top.Close();
    EXPECT_TRUE(tmp.Files().empty());
}

TEST_F(ProxyBuild, CloseFromAnotherThreadWaitsForTheBuildAndEndsIt) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"10000");
    MapFileProxyBitmap top;
    // The first chunk waits until the closing thread has marked the level.
    HeldReader held;
    held.release = [&] { return top.IsClosed(); };
    std::thread builder(
        [&] { top.BuildProxy(held.Reader(), vlm::PixelFormat24bppRGB, 300, 300, 300, 300); });
    held.WaitUntilEntered();
    std::thread closer([&] {
        held.Release([&] { top.MarkClosed(); });
        top.Close();  // waits for the level lock, held by the build
    });
    closer.join();
    builder.join();
    EXPECT_EQ(held.calls, 1);
    EXPECT_FALSE(top.IsValid());
    EXPECT_FALSE(top.HasFile());
}

TEST_F(ProxyBuild, ProgressCountsFilledAndDownsampledRows) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"100000");
    vlm::BuildProgress progress;
    std::vector<uint64_t> seen;
    vlm::RegionReader reader = [&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint8_t*) { seen.push_back(progress.done.load()); };
    EXPECT_EQ(progress.Fraction(), 0.0f);
    MapFileProxyBitmap top;
    // 1,000 x 600: fill 600 rows; levels 500 x 300 and 250 x 150 read 600 and
    // 300 source rows; 125 x 75 fails and reads none.
    ASSERT_TRUE(top.BuildProxy(reader, vlm::PixelFormat24bppRGB, 1000, 600, 1000, 600, &progress));
    EXPECT_EQ(progress.total.load(), 600u + 600u + 300u);
    EXPECT_EQ(progress.done.load(), progress.total.load());
    EXPECT_EQ(progress.Fraction(), 1.0f);
    ASSERT_EQ(seen.size(), 19u);  // 33 rows of 3,000 bytes per chunk
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 33u * i);
    // A refused build reads as finished too.
    vlm::BuildProgress refused;
    MapFileProxyBitmap tiny;
    EXPECT_FALSE(tiny.BuildProxy(reader, vlm::PixelFormat24bppRGB, 100, 100, 100, 100, &refused));
    EXPECT_EQ(refused.Fraction(), 1.0f);
}

TEST_F(ProxyBuild, ReaderExceptionLeavesWithEveryLockReleased) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    vlm::RegionReader reader = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint8_t*) { throw std::runtime_error("read failed"); };
    MapFileProxyBitmap top;
    EXPECT_THROW(top.BuildProxy(reader, vlm::PixelFormat24bppRGB, 300, 300, 300, 300),
                 std::runtime_error);
    EXPECT_FALSE(top.IsValid());
    // Another thread can take the level lock: Close would wait forever otherwise.
    std::thread closer([&] { top.Close(); });
    closer.join();
    EXPECT_FALSE(top.HasFile());
}

}  // namespace
