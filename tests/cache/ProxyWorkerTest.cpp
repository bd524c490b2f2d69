// The background worker: pyramids built one after another, disabled proxies,
// failing builds, freeing during a build, and no temporary file left behind.
#include "cache/ProxyWorker.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "platform/FileMapping.h"
#include "platform/HostSettings.h"
#include "platform/Thread.h"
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
    // chunk, 32 chunks for the top level alone.
    settings.Set(kViewMaxSizeForProxyCreation, L"65536");
    const std::wstring name = MakeImage("big.tif", 1000, 1000);
    std::mutex handOff;
    std::condition_variable changed;
    bool atBuildStart = false, go = false;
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
                                  std::lock_guard<std::mutex> lock(handOff);
                                  validAtEnd = entry.proxyUnderConstruction->IsValid();
                              }});
    ImageCache* entry = DoInitBitmap(name.c_str());
    ASSERT_NE(entry, nullptr);
    {
        // Hold the dataset so the fill stops at its first read, then free.
        std::unique_lock<std::mutex> lock(handOff);
        changed.wait(lock, [&] { return atBuildStart; });
        entry->datasetLock.lock();
        go = true;
        changed.notify_all();
    }
    std::thread freeing([&] { EXPECT_TRUE(FreeBitmap(name.c_str())); });
    while (!entry->cancelled.load()) std::this_thread::yield();
    entry->datasetLock.unlock();
    freeing.join();
    JoinWorker();
    std::lock_guard<std::mutex> lock(handOff);
    // The cancel may land before the fill starts (nothing written) or while
    // its first chunk is held (that chunk is finished); never more, of 32.
    EXPECT_LE(detail::FileMappingOpCount(detail::FileMappingOp::Write) - writesBefore, 1u)
        << "only the chunk in progress is finished, of 32";
    EXPECT_FALSE(validAtEnd);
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
