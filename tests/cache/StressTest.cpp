// Several host threads, each with images of its own, register, request random
// regions at random display sizes, release and free while the worker builds
// pyramids; afterwards no entry, no worker and no temporary file remain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/BackgroundClose.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using vlmtest::Wide;

// Threads of this process that are the library's worker.
size_t WorkerThreads() { return vlmtest::ThreadsNamed("vlm-proxy"); }

// Each thread owns its file names, so a failed call can't be blamed on another host; what the
// threads share is the library's own state, its list of entries and its worker. Each of the 144
// turns (4 threads, 12 rounds, 3 images) registers once and frees once, which is why the count of
// entries must end at zero.
TEST(Stress, HostThreadsAndTheWorkerLeaveNothingBehind) {
    vlmtest::EnsureGdal();
    // Two folders: the source TIFFs stay out of the one the temp variable names, so that one can
    // be expected empty at the end.
    vlmtest::TempDir images, tmp;
    vlmtest::ScopedTempFolderVariable tmpVariable(tmp.path());
    // Builds fill on three threads, in bands of the images' 256-row tiles.
    vlmtest::ScopedSettings settings({{kMinImageSizeForUnpack, L"20000"},
                                      {kViewMaxSizeForProxyCreation, L"32768"},
                                      {kProxyBuildThreads, L"3"}});

    constexpr int kThreads = 4;
    constexpr int kImagesPerThread = 3;
    constexpr int kRounds = 12;
    const std::vector<GDALColorInterp> layouts[] = {
        {GCI_GrayIndex},
        {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
        {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}};
    std::vector<std::vector<std::wstring>> names(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kImagesPerThread; ++i) {
            const std::string path =
                images.File("img" + std::to_string(t) + "_" + std::to_string(i) + ".tif");
            // Sizes run from 300 x 260 to 533 x 322, so each image is a little taller than one
            // 256-row tile. With (t + i) % 3 each thread gets every layout once: thread 1 takes
            // RGB, RGBA, gray. A failed assertion returns from the test here, while there are no
            // threads left to join.
            ASSERT_TRUE(vlmtest::WriteGTiff(path, 300 + 97 * i + 13 * t, 260 + 31 * i,
                                            GDT_Byte, layouts[(t + i) % 3],
                                            [](int b, int x, int y) { return (x * (b + 1) + y) % 256; }));
            names[t].push_back(Wide(path));
        }
    }

    std::vector<std::thread> hosts;
    // One slot per thread, sized before they start and read after they are joined, so counting
    // needs no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            // A fixed seed per thread repeats its requests from run to run; only the interleaving
            // varies.
            std::mt19937 random(1234 + t);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            for (int round = 0; round < kRounds; ++round) {
                for (const std::wstring& name : names[t]) {
                    if (DoInitBitmap(name.c_str()) == nullptr) ++failures[t];
                    float size[2];
                    GetImageSize(name.c_str(), size);
                    for (int request = 0; request < 3; ++request) {
                        // For a 300-pixel width this gives 8 up to 458: reductions as well as
                        // enlargements.
                        const float seen[2] = {8.0f + unit(random) * size[0] * 1.5f,
                                               8.0f + unit(random) * size[1] * 1.5f};
                        // The first two values start up to 20 pixels before the image's edge: -20
                        // up to 280 for a width of 300. The last two can be close to zero.
                        const float clip[4] = {unit(random) * size[0] - 20.0f,
                                               unit(random) * size[1] - 20.0f,
                                               unit(random) * size[0], unit(random) * size[1]};
                        float out[2], full[2], placement[4];
                        bool twoColour, trailing;
                        PixelBufferInfo* info = nullptr;
                        if (request == 0) {
                            if (GetFullBitmap(name.c_str(), seen, out, &twoColour, &info,
                                              &trailing) == nullptr)
                                ++failures[t];
                        } else {
                            // The result is not counted, as a clip drawn this way may hold little
                            // or nothing of the image.
                            ExtractImageRect(name.c_str(), seen, clip, full, placement,
                                             &twoColour, &info, &trailing);
                        }
                    }
                    ReleaseResources(name.c_str(), (round & 1) != 0);
                    // Freed at once on odd rounds: often while its pyramid builds.
                    if (!FreeBitmap(name.c_str())) ++failures[t];
                }
            }
        });
    }
    // Hosts are joined first: while one runs, it can still make requests and so new work for the
    // worker.
    for (std::thread& host : hosts) host.join();
    JoinWorker();
    // Freed images' pyramids are closed by a thread of their own.
    WaitForBackgroundCloses();

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    EXPECT_EQ(vlmtest::ListFolder(tmp.path()).size(), 0u) << "no proxy file remains";
    EXPECT_EQ(WorkerThreads(), 0u) << "the worker has ended";
}

}  // namespace
}  // namespace vlm
