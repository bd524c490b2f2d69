// Pyramid builds through the build's own dataset handles: the same bytes for
// every number of build threads, and a fill that never touches the dataset
// the host's requests read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/PyramidBuildFixture.h"
#include "cache/ProxyWorker.h"
#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"
#include "support/SystemSupport.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Level;
using vlmtest::Wide;
using vlmtest::ReadPyramid;

// Build takes one image through its whole life, so each call starts from an unregistered name and
// its result depends only on the file and the settings at that moment.
class BuildThreadsTest : public vlmtest::PyramidBuildTest {
protected:
    // Registers, builds with `threads` build threads, reads the pyramid, frees.
    std::vector<Level> Build(const std::wstring& name, int threads, uint32_t* pixelFormat) {
        // This has to come before the registration, since registering the image is what sets the
        // worker going.
        settings.Set(kProxyBuildThreads, std::to_wstring(threads));
        std::vector<Level> levels;
        ImageCache* entry = DoInitBitmap(name.c_str());
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the null entry is handled by the early return.
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return levels;
        // The levels are read only after the worker has ended. Before that they could be half
        // written.
        JoinWorker();
        levels = ReadPyramid(*entry);
        *pixelFormat = entry->pixelFormat;
        // Frees the name so that the next call builds again instead of meeting the finished entry.
        // The entry must not be used after this.
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        return levels;
    }
};

TEST_F(BuildThreadsTest, EveryThreadCountWritesTheSamePyramid) {
    struct Layout {
        const char* name;
        int width, height;
        GDALDataType type;
        std::vector<GDALColorInterp> bands;
        std::vector<std::string> options;
        bool palette;
        uint32_t pixelFormat;
        const wchar_t* viewSize;  // bytes per fill chunk
    };
    // The sizes are chosen so that blocks are cut off at the edges: 523 columns are two tiles of
    // 256 and 11 columns of a third. In this first layout a row takes about 1,570 bytes, so a
    // chunk of 20,000 holds some twelve rows, far fewer than the 256 of a tile, and many chunks
    // share one row of tiles.
    const Layout layouts[] = {
        {"RGB tiled 256, chunks smaller than a block row", 523, 389, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, {"TILED=YES"}, false, PixelFormat24bppRGB,
         L"20000"},
        {"RGB JPEG YCbCr tiled 64", 611, 277, GDT_Byte, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
         {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=JPEG", "PHOTOMETRIC=YCBCR"},
         false, PixelFormat24bppRGB, L"100000"},
        {"RGBA DEFLATE tiled 32, chunks of several block rows", 401, 333, GDT_Byte,
         {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE", "PREDICTOR=2",
          "ALPHA=YES"},
         false, PixelFormat32bppARGB, L"60000"},
        {"16-bit gray striped 7 rows", 517, 301, GDT_UInt16, {GCI_GrayIndex},
         {"TILED=NO", "BLOCKYSIZE=7"}, false, PixelFormat16bppGrayScale, L"30000"},
        {"CMYK LZW striped 16 rows", 389, 257, GDT_Byte,
         {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand},
         {"TILED=NO", "BLOCKYSIZE=16", "COMPRESS=LZW", "PHOTOMETRIC=SEPARATED"}, false,
         PixelFormat32bppCMYK, L"50000"},
        {"palette striped 1 row", 300, 263, GDT_Byte, {GCI_PaletteIndex},
         {"TILED=NO", "BLOCKYSIZE=1"}, true, PixelFormat32bppARGB, L"12000"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Every layout overwrites the same file. That works because Build has freed the image
        // before the next one is written.
        const std::string path = images.File("layout.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, layout.width, layout.height, layout.type, layout.bands,
                                layout.options, layout.palette));
        settings.Set(kViewMaxSizeForProxyCreation, layout.viewSize);
        const std::wstring name = Wide(path);
        uint32_t pixelFormat = 0;
        // The result of a single build thread is the reference for all the other counts, so a
        // mismatch points at the count named in the trace.
        const std::vector<Level> single = Build(name, 1, &pixelFormat);
        EXPECT_EQ(pixelFormat, layout.pixelFormat);
        // At least one reduced level has to exist, or the comparison would cover nothing but the
        // full-size pixels. It also guards the access to entry 0.
        ASSERT_GE(single.size(), 2u);
        ASSERT_TRUE(single[0].valid);
        EXPECT_EQ(single[0].width, static_cast<uint32_t>(layout.width));
        for (const int threads : {2, 3, 7, 16}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::vector<Level> several = Build(name, threads, &pixelFormat);
            // Stops here when the level counts differ, because the loop indexes both lists by the
            // same number.
            ASSERT_EQ(several.size(), single.size());
            for (size_t i = 0; i < single.size(); ++i) {
                EXPECT_EQ(several[i].width, single[i].width);
                EXPECT_EQ(several[i].height, single[i].height);
                EXPECT_EQ(several[i].valid, single[i].valid);
                // Compared inside EXPECT_TRUE so that a mismatch does not print the vectors: level
                // 0 of the first layout alone has over 600,000 bytes.
                EXPECT_TRUE(several[i].bytes == single[i].bytes) << "level " << i << " differs";
            }
        }
    }
}

// The host's requests read the entry's dataset under its dataset lock; the
// build reads through handles of its own, so it finishes while a host thread
// holds that lock for as long as it likes.
TEST_F(BuildThreadsTest, TheFillNeverWaitsForTheHostsDataset) {
    const std::string path = images.File("rgb.tif");
    ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 600, 400, GDT_Byte, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
                            {"TILED=YES"}));
    const std::wstring name = Wide(path);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        settings.Set(kProxyBuildThreads, std::to_wstring(threads));
        // The hooks below capture these locals by reference and run on the worker, so the worker
        // must be joined and the hooks removed before the iteration ends.
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false, holding = false, built = false;
        ImageCache* held = nullptr;
        // The first hook holds the job at its start until the test has the dataset lock, and the
        // second reports that the build is over. The resulting order is fixed and does not depend
        // on timing: started, lock taken, holding, built, unlocked.
        detail::SetProxyJobHooks({[&](ImageCache& entry) {
                                      std::unique_lock<std::mutex> lock(mutex);
                                      held = &entry;
                                      started = true;
                                      changed.notify_all();
                                      // Waiting gives up the mutex, which lets the test thread see
                                      // the start and set the flag. The predicate covers wake-ups
                                      // that come for no reason.
                                      changed.wait(lock, [&] { return holding; });
                                  },
                                  [&](ImageCache&) {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      built = true;
                                      changed.notify_all();
                                  }});
        ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
        bool finished = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Once this returns, the entry pointer has been set, and the mutex makes it visible to
            // this thread.
            changed.wait(lock, [&] { return started; });
        }
        // Taken while the worker is still parked in the first hook, so the lock is held from
        // before the fill until after it. The test's own mutex is not held at this point.
        held->datasetLock.lock();  // as a host's direct read does
        {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            // A fill that needed the lock would never get here; the guard
            // only keeps the test from hanging in that case.
            finished = changed.wait_for(lock, std::chrono::minutes(2), [&] { return built; });
        }
        // Released before the join: a fill that was in fact waiting for this lock could then go
        // on, and the test would report a failure instead of hanging.
        held->datasetLock.unlock();
        // Does not stop the test on failure, so that the join, the freeing and the removal of the
        // hooks still take place.
        EXPECT_TRUE(finished) << "the fill waited for the host's dataset lock";
        JoinWorker();
        float progress = 0.0f;
        // The second hook only tells that the job ended. The Ready state shows that it ended with
        // a usable pyramid.
        EXPECT_EQ(GetProxyState(name.c_str(), &progress), static_cast<int32_t>(ProxyState::Ready));
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        // Removes the hooks while the variables they refer to still exist. The next iteration
        // installs new ones over its own set.
        detail::SetProxyJobHooks({});
    }
}

}  // namespace
}  // namespace vlm
