// The background worker: pyramids built one after another, disabled proxies,
// failing builds, freeing during a build, host requests that never wait for a
// build, and no temporary file left behind.
#include "cache/ProxyWorker.h"

#include <cpl_error.h>
#include <gdal.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bitmap/GdiplusBitmap.h"
#include "cache/BackgroundClose.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "host/Handshake.h"
#include "raster/Georeference.h"
#include "platform/FileMapping.h"
#include "platform/HostSettings.h"
#include "platform/Thread.h"
#include "raster/Georeference.h"
#include "support/TestSupport.h"

// Present when the tests run under LeakSanitizer.
#ifndef _WIN32
extern "C" void __lsan_disable() __attribute__((weak));
#endif

namespace vlm {
namespace {

using vlmtest::Wide;

int32_t State(const std::wstring& name) {
    float progress = 0.0f;
    return GetProxyState(name.c_str(), &progress);
}

// Images of a few hundred pixels get pyramids once the unpack minimum is
// lowered; proxy files go to a folder of the test's own.
class ProxyWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        tmpVariable.emplace(tmp.path());
        settings.Set(kMinImageSizeForUnpack, L"1000");
        // Pyramids with their full-resolution copy, which these tests count.
        settings.Set(kPyramidFullResolution, L"1");
    }
    void TearDown() override {
        detail::SetProxyJobHooks({});
        JoinWorker();
        EXPECT_EQ(detail::RegisteredCount(), 0u);
        EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
        EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
        tmpVariable.reset();
    }

    std::wstring MakeImage(const std::string& fileName, int width, int height) {
        const std::string path = images.File(fileName);
        EXPECT_TRUE(vlmtest::WriteGTiff(path, width, height, GDT_Byte, {GCI_GrayIndex},
                                        [](int, int x, int y) { return (x ^ y) & 0xFF; }));
        return Wide(path);
    }

    vlmtest::TempDir images;
    vlmtest::TempDir tmp;
    vlmtest::ScopedSettings settings;
    std::optional<vlmtest::ScopedTempFolderVariable> tmpVariable;
};

TEST_F(ProxyWorkerTest, BuildsEveryRegisteredImageThenEnds) {
    const std::wstring names[] = {MakeImage("a.tif", 300, 300), MakeImage("b.tif", 400, 260),
                                  MakeImage("c.tif", 520, 300)};
    for (const std::wstring& name : names) ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    for (const std::wstring& name : names) {
        EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::Ready));
        const ImageCache* entry = FindEntry(name.c_str());
        ASSERT_NE(entry->readyProxy, nullptr);
        EXPECT_TRUE(entry->readyProxy->IsValid());
        EXPECT_EQ(entry->readyProxy->Width(), entry->width);
    }
    EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u) << "no proxy file outlives its level";
    EXPECT_GT(vlmtest::OpenProxyFiles(tmp.path()), 0u)
        << "the levels live in temporary files that go with their last handle";
    for (const std::wstring& name : names) EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(ProxyWorkerTest, DisabledProxiesAreHandledWithoutFiles) {
    settings.Set(kUseTmpFilesForProxyImages, L"0");
    const std::wstring name = MakeImage("a.tif", 300, 300);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::WithoutPyramid));
    EXPECT_EQ(FindEntry(name.c_str())->readyProxy, nullptr);
    EXPECT_TRUE(FindEntry(name.c_str())->proxyReady);
    EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(ProxyWorkerTest, ImagesOutsideTheUnpackRangePublishAnInvalidLevel) {
    settings.Set(kMinImageSizeForUnpack, L"100000000");
    const std::wstring name = MakeImage("a.tif", 300, 300);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::WithoutPyramid));
    ASSERT_NE(FindEntry(name.c_str())->readyProxy, nullptr);
    EXPECT_FALSE(FindEntry(name.c_str())->readyProxy->IsValid());
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// A level the disk has no room for gives its file up at once: the space is
// free while the image is served by direct reads, not only once it is freed.
TEST_F(ProxyWorkerTest, ALevelThatCannotBeMadeLeavesTheDiskFree) {
    const std::wstring name = MakeImage("a.tif", 300, 300);
    detail::FailFileMappingOp(detail::FileMappingOp::Reserve, 1);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    detail::ClearFileMappingFaults();
    EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::WithoutPyramid));
    EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u) << "while the image is still registered";
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// A file cut short before its build: the fill's reads fail, so no pyramid is
// published, on one fill thread or several; direct reads of what the file
// still holds go on showing it.
TEST_F(ProxyWorkerTest, AFillFromFailedReadsIsNotPublished) {
    for (const wchar_t* threads : {L"1", L"3"}) {
        settings.Set(kProxyBuildThreads, threads);
        const std::string path = images.File("cut.tif");
        ASSERT_TRUE(vlmtest::WriteGTiffWithOptions(path, 600, 400, GDT_Byte, {GCI_GrayIndex},
                                                   {"TILED=NO", "BLOCKYSIZE=16"}));
        const std::wstring name = Wide(path);
        std::filesystem::resize_file(std::filesystem::u8path(path),
                                     std::filesystem::file_size(std::filesystem::u8path(path)) / 2);
        // GDAL itself still reads the first ten rows, but not the last one.
        std::vector<uint8_t> top(600 * 10);
        {
            GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
            ASSERT_NE(ds, nullptr);
            uint8_t row[600];
            CPLPushErrorHandler(CPLQuietErrorHandler);
            const CPLErr last = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 399, 600, 1,
                                             row, 600, 1, GDT_Byte, 0, 0);
            const CPLErr first = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 600, 10,
                                              top.data(), 600, 10, GDT_Byte, 0, 0);
            CPLPopErrorHandler();
            GDALClose(ds);
            ASSERT_NE(last, CE_None);
            ASSERT_EQ(first, CE_None);
        }
        ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
        JoinWorker();
        EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::WithoutPyramid));
        const ImageCache* entry = FindEntry(name.c_str());
        EXPECT_TRUE(entry->PublishedProxy() == nullptr || !entry->PublishedProxy()->IsValid());
        EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
        // The first ten rows, read directly: GDAL's bytes as 16-bit gray v * 257.
        const float seen[2] = {600.0f, 400.0f};
        const float clip[4] = {0.0f, 0.0f, 599.0f, 9.0f};
        float full[2], placement[4];
        bool twoColour, trailing;
        PixelBufferInfo* info = nullptr;
        ASSERT_NE(ExtractImageRect(name.c_str(), seen, clip, full, placement, &twoColour, &info,
                                   &trailing),
                  nullptr);
        ASSERT_NE(info, nullptr);
        for (uint32_t y = 0; y < 10; ++y) {
            const uint8_t* row = info->scan0 + static_cast<size_t>(info->stride) * y;
            for (uint32_t x = 0; x < 600; ++x) {
                ASSERT_EQ(row[2 * x], top[y * 600 + x]) << x << "," << y;
                ASSERT_EQ(row[2 * x + 1], top[y * 600 + x]) << x << "," << y;
            }
        }
        EXPECT_TRUE(FreeBitmap(name.c_str()));
    }
}

// CloseExtDll stops the build in progress at its next chunk and starts no
// other, however many images wait, and gives GDAL back its error handler.
TEST_F(ProxyWorkerTest, CloseExtDllCancelsTheBuildsAndWaitsForTheOneInProgressOnly) {
    settings.Set(kViewMaxSizeForProxyCreation, L"65536");
    settings.Set(kProxyBuildThreads, L"1");
    std::vector<std::wstring> names;
    for (int i = 0; i < 5; ++i)
        names.push_back(MakeImage("img" + std::to_string(i) + ".tif", 1000, 1000));
    std::mutex handOff;
    std::condition_variable changed;
    bool atBuildStart = false, go = false;
    int jobs = 0;
    ImageCache* building = nullptr;
    detail::SetProxyJobHooks({[&](ImageCache& entry) {
                                  std::unique_lock<std::mutex> lock(handOff);
                                  ++jobs;
                                  building = &entry;
                                  atBuildStart = true;
                                  changed.notify_all();
                                  changed.wait(lock, [&] { return go; });
                              },
                              nullptr});
    const uint64_t writesBefore = detail::FileMappingOpCount(detail::FileMappingOp::Write);
    for (const std::wstring& name : names) ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    {
        // Hold the fill at its first read, as a long build would be.
        std::unique_lock<std::mutex> lock(handOff);
        changed.wait(lock, [&] { return atBuildStart; });
        building->fillLocks[0].lock();
        go = true;
        changed.notify_all();
    }
    std::thread closing([] { CloseExtDll(); });
    while (!building->cancelled.load()) std::this_thread::yield();
    building->fillLocks[0].unlock();
    closing.join();
    EXPECT_EQ(jobs, 1) << "no other build started";
    EXPECT_LE(detail::FileMappingOpCount(detail::FileMappingOp::Write) - writesBefore, 1u)
        << "only the chunk in progress was finished";
    for (const std::wstring& name : names) EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// The worker takes the images the host asked for pictures, the one asked for
// last first, then the others in the order they were registered.
TEST_F(ProxyWorkerTest, TheImageAskedForLastIsBuiltFirstThenTheOthersInOrder) {
    std::vector<std::wstring> names;
    for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif"})
        names.push_back(MakeImage(name, 300, 300));
    std::mutex handOff;
    std::condition_variable changed;
    bool held = false, go = false;
    std::vector<std::wstring> order;
    detail::SetProxyJobHooks({[&](ImageCache& entry) {
                                  std::unique_lock<std::mutex> lock(handOff);
                                  order.push_back(entry.fileName);
                                  held = true;
                                  changed.notify_all();
                                  changed.wait(lock, [&] { return go; });
                              },
                              nullptr});
    ASSERT_NE(DoInitBitmap(names[0].c_str()), nullptr);
    {
        std::unique_lock<std::mutex> lock(handOff);
        changed.wait(lock, [&] { return held; });
    }
    for (size_t i = 1; i < names.size(); ++i) ASSERT_NE(DoInitBitmap(names[i].c_str()), nullptr);
    // Asked for pictures while a's build is held: c, then d.
    for (const size_t asked : {size_t{2}, size_t{3}}) {
        const float seen[2] = {100.0f, 100.0f};
        float size[2] = {};
        bool twoColour = false, trailing = false;
        PixelBufferInfo* info = nullptr;
        EXPECT_NE(GetFullBitmap(names[asked].c_str(), seen, size, &twoColour, &info, &trailing),
                  nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(handOff);
        go = true;
        changed.notify_all();
    }
    JoinWorker();
    EXPECT_EQ(order, (std::vector<std::wstring>{names[0], names[3], names[2], names[1]}));
    for (const std::wstring& name : names) EXPECT_TRUE(FreeBitmap(name.c_str()));
}

// FreeBitmap hands the pyramid to the closing thread and returns; its files
// are closed (and so deleted) there.
TEST_F(ProxyWorkerTest, FreeBitmapReturnsWhileThePyramidIsClosedElsewhere) {
    const std::wstring name = MakeImage("a.tif", 700, 500);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    ASSERT_EQ(State(name), static_cast<int32_t>(ProxyState::Ready));
    vlmtest::HoldPoint closing;
    detail::SetBackgroundCloseHook([&] { closing.Hold(); });
    EXPECT_TRUE(FreeBitmap(name.c_str()));
    closing.WaitUntilHeld();
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    closing.Release();
    WaitForBackgroundCloses();
    detail::SetBackgroundCloseHook({});
    EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
}

TEST_F(ProxyWorkerTest, ABuildThatKeepsThrowingIsGivenUpAfterAFewAttempts) {
    std::atomic<int> attempts{0};
    detail::SetProxyJobHooks({[&](ImageCache&) {
                                  ++attempts;
                                  throw std::runtime_error("build failed");
                              },
                              nullptr});
    const std::wstring name = MakeImage("a.tif", 300, 300);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    EXPECT_EQ(attempts.load(), detail::kMaxBuildAttempts);
    EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::WithoutPyramid));
    const ImageCache* entry = FindEntry(name.c_str());
    EXPECT_EQ(entry->proxyUnderConstruction, nullptr) << "the abandoned level is released";
    EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

TEST_F(ProxyWorkerTest, FreeingDuringABuildStopsItAtTheNextChunk) {
    // 1,000 rows of 2,000 bytes (16-bit gray) in views of 64 KiB: 32 rows a
    // chunk, 32 chunks for the top level alone, filled on the worker alone.
    settings.Set(kViewMaxSizeForProxyCreation, L"65536");
    settings.Set(kProxyBuildThreads, L"1");
    const std::wstring name = MakeImage("big.tif", 1000, 1000);
    std::mutex handOff;
    std::condition_variable changed;
    bool atBuildStart = false, go = false, unlocked = false;
    bool validAtEnd = true;
    // The fill writes each chunk to its file once; counting writes counts chunks.
    const uint64_t writesBefore = detail::FileMappingOpCount(detail::FileMappingOp::Write);
    detail::SetProxyJobHooks({[&](ImageCache&) {
                                  std::unique_lock<std::mutex> lock(handOff);
                                  atBuildStart = true;
                                  changed.notify_all();
                                  changed.wait(lock, [&] { return go; });
                              },
                              [&](ImageCache& entry) {
                                  // The freed entry is destroyed once the job
                                  // ends: not before the test is done with it.
                                  std::unique_lock<std::mutex> lock(handOff);
                                  validAtEnd = entry.proxyUnderConstruction->IsValid();
                                  changed.wait(lock, [&] { return unlocked; });
                              }});
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    {
        // Hold the fill's handle so the fill stops at its first read, then free.
        std::unique_lock<std::mutex> lock(handOff);
        changed.wait(lock, [&] { return atBuildStart; });
        entry->fillLocks[0].lock();
        go = true;
        changed.notify_all();
    }
    std::thread freeing([&] { EXPECT_TRUE(FreeBitmap(name.c_str())); });
    while (!entry->cancelled.load()) std::this_thread::yield();
    entry->fillLocks[0].unlock();
    {
        std::lock_guard<std::mutex> lock(handOff);
        unlocked = true;
        changed.notify_all();
    }
    freeing.join();
    JoinWorker();
    std::lock_guard<std::mutex> lock(handOff);
    // The cancel may land before the fill starts (nothing written) or while
    // its first chunk is held (that chunk is finished); never more, of 32.
    EXPECT_LE(detail::FileMappingOpCount(detail::FileMappingOp::Write) - writesBefore, 1u)
        << "only the chunk in progress is finished, of 32";
    EXPECT_FALSE(validAtEnd);
}

// Holds the worker inside a proxy job (at one of its hooks) until released.
class HeldBuild {
public:
    enum class Point { BeforeBuild, AfterBuild };

    explicit HeldBuild(Point point) {
        auto hold = [this](ImageCache&) { point_.Hold(); };
        detail::ProxyJobHooks hooks;
        if (point == Point::BeforeBuild) {
            hooks.beforeBuild = hold;
        } else {
            hooks.afterBuild = hold;
        }
        detail::SetProxyJobHooks(hooks);
    }

    void WaitUntilHeld() { point_.WaitUntilHeld(); }
    void Release() { point_.Release(); }

private:
    vlmtest::HoldPoint point_;
};

// Runs `calls` on a thread of its own while the build is held. A call that
// waited for the build would never return; the guard then releases the
// build so that the failure is reported instead of the test hanging.
void ExpectReturnsWhileHeld(HeldBuild& build, const std::function<void()>& calls) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread host([&] {
        calls();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool returned = finished.wait_for(lock, std::chrono::minutes(2), [&] { return done; });
        EXPECT_TRUE(returned) << "a host call waited for the held build";
    }
    if (!done) build.Release();
    host.join();
}

struct HeldPoint {
    const char* name;
    HeldBuild::Point point;
    ProxyState stateWhileHeld;
};

class HostDuringBuild : public ProxyWorkerTest,
                        public ::testing::WithParamInterface<HeldPoint> {};

TEST_P(HostDuringBuild, EveryHostCallReturnsAndIsServedDirectly) {
    // 600 x 400 RGB: a pyramid of 600 x 400, 300 x 200 and 150 x 100.
    const std::string path = images.File("rgb.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, 600, 400, GDT_Byte,
                                    {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
                                    [](int b, int x, int y) { return (x * (b + 1) + 3 * y) % 256; }));
    const std::wstring name = Wide(path);
    const std::wstring other = MakeImage("other.tif", 300, 300);
    const float seen[2] = {150.0f, 100.0f};
    HeldBuild build(GetParam().point);
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    build.WaitUntilHeld();

    ExpectReturnsWhileHeld(build, [&] {
        float bitmapSize[2] = {};
        bool twoColour = true, trailing = true;
        PixelBufferInfo* info = nullptr;
        Gdiplus::Bitmap* whole =
            GetFullBitmap(name.c_str(), seen, bitmapSize, &twoColour, &info, &trailing);
        EXPECT_NE(whole, nullptr);
        uint32_t levelSize[2] = {1, 1};
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), levelSize),
                  static_cast<int32_t>(BitmapSource::DirectRead));
        // Served as if there were no pyramid yet: the slots are a queue.
        EXPECT_EQ(entry->slots[4].bitmap, whole);
        EXPECT_EQ(bitmapSize[0], 150.0f);
        EXPECT_EQ(bitmapSize[1], 100.0f);

        // At full resolution, which the whole-image bitmap cannot serve.
        const float zoomed[2] = {600.0f, 400.0f};
        const float clip[4] = {100.0f, 50.0f, 200.0f, 100.0f};
        float fullSize[2], placement[4];
        EXPECT_NE(ExtractImageRect(name.c_str(), zoomed, clip, fullSize, placement, &twoColour, &info,
                                   &trailing),
                  nullptr);
        EXPECT_EQ(GetLastBitmapSource(name.c_str(), levelSize),
                  static_cast<int32_t>(BitmapSource::DirectRead));

        float size[2] = {};
        GetImageSize(name.c_str(), size);
        EXPECT_EQ(size[0], 600.0f);
        EXPECT_EQ(size[1], 400.0f);
        EXPECT_EQ(State(name), static_cast<int32_t>(GetParam().stateWhileHeld));

        bool flag = false;
        delete GetBmp(name.c_str(), &flag);
        EXPECT_TRUE(flag);
        double a, b, c, d, e, f;
        GetPos(name.c_str(), &a, &b, &c, &d, &e, &f);
        ReleaseResources(name.c_str(), true);
        EXPECT_EQ(entry->slots[4].bitmap, nullptr);

        EXPECT_NE(DoInitBitmap(other.c_str()), nullptr);
        EXPECT_TRUE(FreeBitmap(other.c_str()));
        // A second reference to the image being built, given back again.
        EXPECT_EQ(DoInitBitmap(name.c_str()), entry);
        EXPECT_TRUE(FreeBitmap(name.c_str()));
    });

    build.Release();
    JoinWorker();
    float bitmapSize[2] = {};
    bool twoColour = true, trailing = true;
    PixelBufferInfo* info = nullptr;
    EXPECT_NE(GetFullBitmap(name.c_str(), seen, bitmapSize, &twoColour, &info, &trailing), nullptr);
    uint32_t levelSize[2] = {};
    EXPECT_EQ(GetLastBitmapSource(name.c_str(), levelSize),
              static_cast<int32_t>(BitmapSource::PyramidLevel))
        << "the first request after the build sees the pyramid";
    EXPECT_EQ(levelSize[0], 300u);  // the first level within twice the read scale 0.25
    EXPECT_EQ(levelSize[1], 200u);
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    HeldAt, HostDuringBuild,
    ::testing::Values(HeldPoint{"BuildStart", HeldBuild::Point::BeforeBuild, ProxyState::Waiting},
                      HeldPoint{"BuiltNotPublished", HeldBuild::Point::AfterBuild,
                                ProxyState::Building}),
    [](const ::testing::TestParamInfo<HeldPoint>& info) { return std::string(info.param.name); });

TEST_F(ProxyWorkerTest, FreeingTheImageBeingBuiltReturnsAtOnce) {
    const std::wstring name = MakeImage("a.tif", 300, 300);
    HeldBuild build(HeldBuild::Point::BeforeBuild);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    build.WaitUntilHeld();
    ExpectReturnsWhileHeld(build, [&] {
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        EXPECT_EQ(FindEntry(name.c_str()), nullptr) << "the name is free at once";
        EXPECT_FALSE(FreeBitmap(name.c_str()));
        EXPECT_EQ(State(name), static_cast<int32_t>(ProxyState::NotRegistered));
    });
    build.Release();
    // The worker destroys the entry once its job has stopped; TearDown checks
    // that no entry and no file remain.
    JoinWorker();
}

TEST_F(ProxyWorkerTest, AProcessKilledDuringABuildLeavesNoFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork; on Windows the file is delete-on-close from its creation on, "
                    "which the system honours for a killed process too";
#else
    settings.Set(kViewMaxSizeForProxyCreation, L"65536");
    const std::wstring name = MakeImage("big.tif", 1000, 1000);
    const pid_t child = fork();
    if (child == 0) {
        // Killed as soon as its build has begun; nothing runs after that.
        if (DoInitBitmap(name.c_str()) == nullptr) _exit(2);
        while (State(name) == static_cast<int32_t>(ProxyState::Waiting)) std::this_thread::yield();
        raise(SIGKILL);
        _exit(3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child should have been killed mid-build";
    EXPECT_EQ(vlmtest::ListFolder(tmp.path()).size(), 0u);
#endif
}

TEST_F(ProxyWorkerTest, AProcessThatExitsDuringABuildEndsCleanly) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork to watch a process end from outside";
#else
    settings.Set(kViewMaxSizeForProxyCreation, L"65536");
    const std::wstring name = MakeImage("big.tif", 1000, 1000);
    const pid_t child = fork();
    if (child == 0) {
        // Leaves while the build runs: unloading stops and joins the worker.
        // The entry itself is left to the process's end on purpose, which a
        // leak checker would report.
        if (__lsan_disable != nullptr) __lsan_disable();
        if (DoInitBitmap(name.c_str()) == nullptr) _exit(2);
        while (State(name) == static_cast<int32_t>(ProxyState::Waiting)) std::this_thread::yield();
        std::exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed at exit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(vlmtest::ListFolder(tmp.path()).size(), 0u);
#endif
}

TEST_F(ProxyWorkerTest, WorkerRunsBelowTheHostsPriorityUnderItsOwnName) {
    settings.Set(kMinImageSizeForUnpack, L"100000000");
    std::atomic<int> workerNice{-100};
    std::string workerName;
    detail::SetProxyJobHooks({[&](ImageCache&) {
                                  workerNice = detail::CurrentThreadNice();
                                  workerName = vlmtest::CurrentThreadName();
                              },
                              nullptr});
    const std::wstring name = MakeImage("a.tif", 300, 300);
    ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
    JoinWorker();
    EXPECT_GT(workerNice.load(), detail::CurrentThreadNice());
    EXPECT_EQ(workerName, "vlm-proxy") << "the host can tell the library's thread by its name";
    EXPECT_TRUE(FreeBitmap(name.c_str()));
}

}  // namespace
}  // namespace vlm
