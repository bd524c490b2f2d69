// Building a pyramid from its top: which images get one, the chunked fill
// through the region reader, cancelling a build, progress, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Thread.h"
#include "proxy/ForegroundReads.h"
#include "proxy/AreaAverageReference.h"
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
    // Images above the maximum as they were before a pyramid could start
    // below the image's own size.
    settings.Set(L"VelmoGDALExtPyramidAboveMaxSize", L"0");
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
    // The file was made; the fill failed at once, and the file went with it.
    EXPECT_FALSE(top.HasMapping());
    EXPECT_FALSE(top.HasFile());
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
        EXPECT_FALSE(top.HasFile()) << "the file that could not be reserved went at once";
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
        // The level that could not be made gives its disk space back at once.
        EXPECT_FALSE(top.HasFile());
        EXPECT_FALSE(top.HasMapping());
    }
    {
        // A read of the source that fails (a damaged file) fails the fill: no
        // pyramid is made of what could not be read.
        settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"10000");
        int calls = 0;
        const vlm::RegionReader failingSecond = [&calls](uint32_t, uint32_t, uint32_t, uint32_t,
                                                         uint32_t, uint32_t, uint32_t,
                                                         uint8_t*) { return ++calls != 2; };
        MapFileProxyBitmap top;
        EXPECT_TRUE(top.BuildProxy(failingSecond, vlm::PixelFormat24bppRGB, 300, 300, 300, 300));
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(top.IsValid());
        EXPECT_EQ(top.Next(), nullptr);
        EXPECT_FALSE(top.HasFile());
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
            return true;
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
    struct Case {
        const char* what;
        uint32_t width, height;
        const wchar_t* maximum;
        const wchar_t* viewSize;
    };
    const Case cases[] = {
        {"the full-resolution level", 300, 300, L"-1", L"10000"},
        // 1,000 x 600 above the maximum: 500 x 300 averaged from the source.
        {"a level from the source", 1000, 600, L"450000", L"100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", c.maximum);
        settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", c.viewSize);
        MapFileProxyBitmap top;
        bool released = false;
        HeldReader held;
        held.release = [&] { return released; };
        bool built = false;
        std::thread builder([&] {
            built = top.BuildProxy(held.Reader(), vlm::PixelFormat24bppRGB, c.width, c.height,
                                   c.width, c.height);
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
        // The level being filled is left not valid and ends the chain.
        const MapFileProxyBitmap* filled = c.maximum[0] == L'-' ? &top : top.Next();
        ASSERT_NE(filled, nullptr);
        EXPECT_FALSE(filled->IsValid());
        EXPECT_EQ(filled->Next(), nullptr);
        top.Close();
        EXPECT_TRUE(tmp.Files().empty());
    }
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

// ---- the fill on several threads --------------------------------------------

// Readers that write the pattern and record, per call, the band they read,
// the calling thread and its nice value; `gate`, when set, runs first.
struct RecordingReaders {
    struct Call {
        uint32_t y, rows;
        std::thread::id thread;
        int nice;
        uint32_t x, columns;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<void()> gate;

    vlm::FillReaders Make(size_t count, uint32_t blockRows) {
        vlm::FillReaders fill;
        fill.blockRows = blockRows;
        for (size_t k = 0; k < count; ++k) {
            fill.readers.push_back([this](uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                          uint32_t bw, uint32_t bh, uint32_t format,
                                          uint8_t* buffer) {
                if (gate) gate();
                vlmtest::PatternReader{}(x, y, w, h, bw, bh, format, buffer);
                std::lock_guard<std::mutex> lock(mutex);
                calls.push_back({y, bh, std::this_thread::get_id(), vlm::detail::CurrentThreadNice(),
                                 x, bw});
                return true;
            });
        }
        return fill;
    }
    std::set<std::thread::id> Threads() {
        std::set<std::thread::id> threads;
        for (const Call& call : calls) threads.insert(call.thread);
        return threads;
    }
};

std::vector<uint8_t> PatternLevel(uint32_t format, uint32_t width, uint32_t height) {
    const uint64_t stride = vlm::RowStride(format, width);
    std::vector<uint8_t> bytes(stride * height);
    vlmtest::PatternReader{}(0, 0, width, height, width, height, format, bytes.data());
    return bytes;
}

TEST_F(ProxyBuild, SeveralReadersFillBandsAlignedToTheBlocks) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    struct Case {
        uint32_t format, width, height, viewSize, blockRows, readers;
        uint32_t bandRows;  // worked out by hand from the rule
    };
    const Case cases[] = {
        // 900-byte rows, chunks of 11 rows: one band per block row of 64.
        {vlm::PixelFormat24bppRGB, 300, 301, 10000, 64, 3, 64},
        // Chunks of 11 rows hold two block rows of 5: bands of 10.
        {vlm::PixelFormat24bppRGB, 300, 301, 10000, 5, 4, 10},
        // Strips of one row: bands of a whole chunk.
        {vlm::PixelFormat32bppARGB, 257, 199, 10300, 1, 2, 10},
        // 16-bit gray, 516-byte rows (258 pixels), blocks of 16, chunks of 77 rows.
        {vlm::PixelFormat16bppGrayScale, 258, 333, 40000, 16, 5, 64},
        // A block row bigger than the alignment limit: bands of a chunk.
        {vlm::PixelFormat32bppCMYK, 300, 40000, 12000, 30000, 3, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " blocks " +
                     std::to_string(c.blockRows));
        settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation",
                     std::to_wstring(c.viewSize));
        RecordingReaders recording;
        MapFileProxyBitmap top;
        ASSERT_TRUE(top.BuildProxy(nullptr, c.format, c.width, c.height, c.width, c.height,
                                   nullptr, recording.Make(c.readers, c.blockRows)));
        ASSERT_TRUE(top.IsValid());
        EXPECT_TRUE(vlmtest::ReadLevel(top) == PatternLevel(c.format, c.width, c.height))
            << "the level holds every row once, where it belongs";
        std::sort(recording.calls.begin(), recording.calls.end(),
                  [](const auto& a, const auto& b) { return a.y < b.y; });
        const uint32_t bands = (c.height + c.bandRows - 1) / c.bandRows;
        ASSERT_EQ(recording.calls.size(), bands);
        for (uint32_t i = 0; i < bands; ++i) {
            EXPECT_EQ(recording.calls[i].y, i * c.bandRows);
            EXPECT_EQ(recording.calls[i].rows, std::min(c.bandRows, c.height - i * c.bandRows));
        }
        top.Close();
    }
}

// A block row of 2.2 MiB, above the 2 MiB a fill unit holds: each is read in
// two parts of whole blocks of 128 columns (1,536 and 1,464 columns), and the
// level still holds every byte where it belongs.
TEST_F(ProxyBuild, ABlockRowLargerThanAFillUnitIsReadInPartsOfWholeBlocks) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    constexpr uint32_t kWidth = 3000, kHeight = 600, kBlockRows = 256;
    RecordingReaders recording;
    vlm::FillReaders fill = recording.Make(3, kBlockRows);
    fill.blockColumns = 128;
    MapFileProxyBitmap top;
    ASSERT_TRUE(top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, kWidth, kHeight, kWidth, kHeight,
                               nullptr, std::move(fill)));
    ASSERT_TRUE(top.IsValid());
    EXPECT_TRUE(vlmtest::ReadLevel(top) == PatternLevel(vlm::PixelFormat24bppRGB, kWidth, kHeight));
    std::sort(recording.calls.begin(), recording.calls.end(), [](const auto& a, const auto& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    ASSERT_EQ(recording.calls.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const uint32_t y = static_cast<uint32_t>(i / 2) * kBlockRows;
        EXPECT_EQ(recording.calls[i].y, y);
        EXPECT_EQ(recording.calls[i].rows, std::min(kBlockRows, kHeight - y));
        EXPECT_EQ(recording.calls[i].x, i % 2 == 0 ? 0u : 1536u);
        EXPECT_EQ(recording.calls[i].columns, i % 2 == 0 ? 1536u : 1464u);
    }
    top.Close();
}

TEST_F(ProxyBuild, TheFillThreadsReadAtOnceAtTheBuildersPriority) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"9000");
    // Each of the first three calls waits until three threads are inside.
    RecordingReaders recording;
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    recording.gate = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return inside >= 3; });
    };
    MapFileProxyBitmap top;
    int builderNice = 0;
    bool built = false;
    // The builder runs below normal priority, as the background worker does.
    std::unique_ptr<vlm::Thread> builder = vlm::Thread::Start(
        [&] {
            builderNice = vlm::detail::CurrentThreadNice();
            built = top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, 300, 300, 300, 300, nullptr,
                                   recording.Make(3, 1));
        },
        /*lowerPriority=*/true);
    ASSERT_NE(builder, nullptr);
    builder->Join();
    ASSERT_TRUE(built);
    EXPECT_TRUE(top.IsValid());
    EXPECT_EQ(recording.Threads().size(), 3u);
    EXPECT_GT(builderNice, vlm::detail::CurrentThreadNice());
    for (const auto& call : recording.calls) EXPECT_EQ(call.nice, builderNice);
    top.Close();
}

TEST_F(ProxyBuild, WhileTheHostReadsTheFillWaitsForTheReadsEnd) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"9000");
    RecordingReaders recording;
    MapFileProxyBitmap top;
    std::thread builder;
    {
        const vlm::ForegroundRead hostRead;
        builder = std::thread([&] {
            EXPECT_TRUE(top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, 300, 300, 300, 300,
                                       nullptr, recording.Make(4, 1)));
        });
        // The build's own thread reaches the fill and is held back there.
        while (vlm::ForegroundWaiters() == 0) std::this_thread::yield();
        std::lock_guard<std::mutex> lock(recording.mutex);
        EXPECT_TRUE(recording.calls.empty()) << "a band was read during the host's read";
    }
    builder.join();
    EXPECT_TRUE(top.IsValid()) << "the fill goes on once the read has ended";
    EXPECT_FALSE(vlm::ForegroundReadActive());
    top.Close();
}

TEST_F(ProxyBuild, AFailureOnAnyFillThreadEndsTheBuild) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"9000");
    // 34 bands of 10 rows; every write can fail, on whichever thread it runs.
    for (uint32_t nth : {1u, 2u, 17u, 34u}) {
        SCOPED_TRACE("write " + std::to_string(nth));
        RecordingReaders recording;
        MapFileProxyBitmap top;
        vlm::detail::FailFileMappingOp(FileMappingOp::Write, nth);
        EXPECT_TRUE(top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, 300, 333, 300, 333, nullptr,
                                   recording.Make(3, 1)));
        vlm::detail::ClearFileMappingFaults();
        EXPECT_FALSE(top.IsValid());
        EXPECT_EQ(top.Next(), nullptr);
        top.Close();
    }
    // A reader that throws on a helper thread: the build ends with it, every
    // thread joined and the level released.
    RecordingReaders recording;
    std::atomic<int> calls{0};
    recording.gate = [&] {
        if (++calls == 5) throw std::runtime_error("read failed");
    };
    {
        MapFileProxyBitmap top;
        EXPECT_THROW(top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, 300, 333, 300, 333,
                                    nullptr, recording.Make(3, 1)),
                     std::runtime_error);
        EXPECT_FALSE(top.IsValid());
    }
    EXPECT_TRUE(tmp.Files().empty());
}

TEST_F(ProxyBuild, ProgressCountsFilledAndDownsampledRows) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"100000");
    vlm::BuildProgress progress;
    std::vector<uint64_t> seen;
    vlm::RegionReader reader = [&](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t, uint8_t*) {
        seen.push_back(progress.done.load());
        return true;
    };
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

// Above the unpack maximum the pyramid starts at 500 x 300 (1,500 x 300
// bytes), averaged from the image's rows, which are read at scale 1, each
// once and in order, also when several threads share the one reader.
TEST_F(ProxyBuild, AboveTheMaximumTheSourceRowsAreReadOnceInOrderAndCounted) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", L"450000");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"100000");
    // Blocks of 20 rows on one thread: bands of one block (the most that
    // fits a view), each read once. Four threads sharing the reader keep
    // bands of about a view.
    struct Case {
        const wchar_t* threads;
        uint32_t blockRows, bandRows, bands;
    };
    for (const Case c : {Case{L"1", 1, 32, 19}, Case{L"4", 1, 32, 19}, Case{L"1", 20, 20, 30},
                         Case{L"4", 20, 32, 19}}) {
        const wchar_t* threads = c.threads;
        SCOPED_TRACE(std::string(threads[0] == L'1' ? "one thread" : "four threads") +
                     ", blocks of " + std::to_string(c.blockRows));
        settings.Set(L"VelmoGDALExtProxyBuildThreads", threads);
        vlm::BuildProgress progress;
        std::vector<vlmtest::ReaderCall> calls;
        std::vector<uint64_t> seen;
        vlm::RegionReader reader = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                       uint32_t bw, uint32_t bh, uint32_t format,
                                       uint8_t* buffer) {
            calls.push_back({x, y, w, h, bw, bh, format, buffer});
            seen.push_back(progress.done.load());
            return true;
        };
        MapFileProxyBitmap top;
        vlm::FillReaders blocks;
        blocks.blockRows = c.blockRows;
        ASSERT_TRUE(top.BuildProxy(reader, vlm::PixelFormat24bppRGB, 1000, 600, 1000, 600,
                                   &progress, std::move(blocks)));
        EXPECT_FALSE(top.IsValid());
        EXPECT_FALSE(top.HasFile());
        ASSERT_NE(top.Next(), nullptr);
        const MapFileProxyBitmap& first = *top.Next();
        EXPECT_TRUE(first.IsValid());
        EXPECT_EQ(first.Width(), 500u);
        EXPECT_EQ(first.Height(), 300u);
        EXPECT_EQ(first.ScaleX(), 0.5);
        ASSERT_NE(first.Next(), nullptr);
        EXPECT_EQ(first.Next()->Width(), 250u);
        EXPECT_TRUE(first.Next()->IsValid());
        // 600 source rows, then the 300 rows of 500 x 300 for 250 x 150.
        EXPECT_EQ(progress.total.load(), 600u + 300u);
        EXPECT_EQ(progress.done.load(), progress.total.load());
        // 33 source rows of 3,000 bytes fit a view: without blocks, bands of
        // 16 level rows, 32 source rows each, the last of 24; every row read
        // once, at scale 1.
        ASSERT_EQ(calls.size(), c.bands);
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].y, c.bandRows * i);
            EXPECT_EQ(calls[i].h, i + 1 < calls.size() ? c.bandRows : 600 - c.bandRows * i);
            EXPECT_EQ(calls[i].x, 0u);
            EXPECT_EQ(calls[i].w, 1000u);
            EXPECT_EQ(calls[i].bw, calls[i].w);
            EXPECT_EQ(calls[i].bh, calls[i].h);
            // On one thread each band is counted before the next is read.
            if (threads[0] == L'1') {
                EXPECT_EQ(seen[i], c.bandRows * i);
            }
        }
    }
}


// Files whose blocks are taller than half a band (a mosaic's tiles) are read
// by each thread in runs of consecutive bands; lower blocks, one band at a
// time. Either way the level is the exact mean of the source rows.
TEST_F(ProxyBuild, TallSourceBlocksAreReadInRunsOfConsecutiveBands) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    settings.Set(L"VelmoGDALExtMaxImageSizeForUnpack", L"2000000");
    settings.Set(L"VelmoGDALExtMemoryMapViewMaxSizeForProxyCreation", L"100000");
    constexpr uint32_t kWidth = 1000, kHeight = 2400;
    const std::vector<uint8_t> source = PatternLevel(vlm::PixelFormat24bppRGB, kWidth, kHeight);
    const std::vector<uint8_t> expected =
        vlmtest::Reference(vlmtest::kLayouts[0], source, 3 * kWidth, kWidth, kHeight, kWidth / 2,
                           kHeight / 2, vlm::RowStride(vlm::PixelFormat24bppRGB, kWidth / 2));
    // 33 source rows of 3,000 bytes fit a view: bands of 32 source rows (two
    // blocks of 16), 75 of them; four threads take runs of 75 / 16 = 4.
    struct Case {
        uint32_t sourceBlockRows, run;
    };
    for (const Case c : {Case{16, 4}, Case{15, 1}, Case{0, 1}}) {
        SCOPED_TRACE("source blocks of " + std::to_string(c.sourceBlockRows) + " rows");
        RecordingReaders recording;
        vlm::FillReaders readers = recording.Make(4, 16);
        readers.sourceBlockRows = c.sourceBlockRows;
        MapFileProxyBitmap top;
        ASSERT_TRUE(top.BuildProxy(nullptr, vlm::PixelFormat24bppRGB, kWidth, kHeight, kWidth,
                                   kHeight, nullptr, std::move(readers)));
        ASSERT_NE(top.Next(), nullptr);
        EXPECT_TRUE(vlmtest::ReadLevel(*top.Next()) == expected);
        std::sort(recording.calls.begin(), recording.calls.end(),
                  [](const auto& a, const auto& b) { return a.y < b.y; });
        ASSERT_EQ(recording.calls.size(), 75u);
        for (size_t i = 1; i < recording.calls.size(); ++i) {
            EXPECT_EQ(recording.calls[i].y, 32u * i);
            if (c.run > 1 && i % c.run != 0) {
                EXPECT_EQ(recording.calls[i].thread, recording.calls[i - 1].thread) << "band " << i;
            }
        }
        top.Close();
    }
}

TEST_F(ProxyBuild, ReaderExceptionLeavesWithEveryLockReleased) {
    settings.Set(L"VelmoGDALExtMinImageSizeForUnpack", L"0");
    vlm::RegionReader reader = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint8_t*) -> bool { throw std::runtime_error("read failed"); };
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

namespace vlm {
namespace {

// The build's expected end and the fill's rate, from progress records set by
// hand (times in BuildClock nanoseconds).
TEST(BuildProgressRates, EndAndRowTimeFollowTheFillsRate) {
    constexpr int64_t kSecond = 1000000000;
    struct Case {
        const char* what;
        uint64_t done, total, fillTotal;
        uint32_t threads;
        int64_t started, filled, now;
        double secondsLeft, secondsPerRow;
    };
    // A 15,000-row fill with 5,000 more rows of halvings, on 4 threads.
    const Case cases[] = {
        {"not begun", 0, 0, 0, 1, 0, 0, 5 * kSecond, -1.0, -1.0},
        {"begun, nothing filled", 0, 20000, 15000, 4, kSecond, 0, 2 * kSecond, -1.0, -1.0},
        // 1,500 rows in 0.1 s: a fill of 1 s, 0.9 s left, then 0.25 s of
        // halvings; each of 4 threads took 0.4 s for 1,500 rows.
        {"a tenth filled", 1500, 20000, 15000, 4, kSecond, 0, kSecond + kSecond / 10, 1.15,
         0.4 / 1500},
        // Filled in 1 s; halvings not measured yet, 0.1 s in: 0.15 s left.
        {"filled, halvings unmeasured", 15000, 20000, 15000, 4, kSecond, 2 * kSecond,
         2 * kSecond + kSecond / 10, 0.15, 4.0 / 15000},
        // Halvings 0.2 s in with 1,000 of 5,000 rows: 0.8 s left at their rate.
        {"halvings measured", 16000, 20000, 15000, 4, kSecond, 2 * kSecond,
         2 * kSecond + kSecond / 5, 0.8, 4.0 / 15000},
        // Past the expected share, the halvings' own rate still decides.
        {"halvings slower than expected", 19000, 20000, 15000, 4, kSecond, 2 * kSecond,
         3 * kSecond, 0.25, 4.0 / 15000},
        {"done", 20000, 20000, 15000, 4, kSecond, 2 * kSecond, 3 * kSecond, 0.0, 4.0 / 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuildProgress progress;
        progress.done = c.done;
        progress.total = c.total;
        progress.fillTotal = c.fillTotal;
        progress.fillThreads = c.threads;
        progress.startedAt = c.started;
        progress.filledAt = c.filled;
        EXPECT_NEAR(progress.SecondsLeft(c.now), c.secondsLeft, 1e-9);
        EXPECT_NEAR(progress.SecondsPerRow(c.now), c.secondsPerRow, 1e-12);
    }
}

}  // namespace
}  // namespace vlm
