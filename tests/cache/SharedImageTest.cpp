// Host threads sharing one image through the exports: registering and
// freeing it, asking for its size and for random views of it, releasing its
// bitmaps, while the worker builds its pyramid. Checked threads take turns
// around each request and its bitmap (as the header asks of a host that
// shares an image's bitmaps) and compare every sampled pixel with the known
// block pattern; unchecked threads call freely and must simply never crash.
// VLM_SHARED_IMAGE_SECONDS runs each case for that long instead of a fixed
// number of rounds (by hand, e.g. 30).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VlmGDAL.h"
#include "cache/CacheList.h"
#include "cache/ProxyWorker.h"
#include "platform/HostSettings.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

constexpr int kWidth = 1024, kHeight = 768, kBlock = 32;

// Band b (0 red, 1 green, 2 blue) of the block holding pixel x, y.
int BlockValue(int b, int x, int y) {
    const int bx = x / kBlock, by = y / kBlock;
    return (bx * (37 + 20 * b) + by * (11 + 7 * b) + 50 * b) % 256;
}

// Bitmap columns (or rows) i of a picture at scale `scale` whose first column
// starts at source coordinate `origin`: true when every source pixel the
// column may have been made from lies in one block (a margin of one bitmap
// pixel either way covers the pyramid's and the direct read's alignments).
bool InsideOneBlock(double origin, double scale, uint32_t i, int* source) {
    const double from = origin + (static_cast<double>(i) - 1.0) / scale;
    const double to = origin + (static_cast<double>(i) + 2.0) / scale;
    if (from < 0.0) return false;
    const int first = static_cast<int>(std::floor(from)), last = static_cast<int>(std::ceil(to));
    if (first / kBlock != last / kBlock) return false;
    *source = first;
    return true;
}

// Compares the sampled pixels of a 24-bit picture with the pattern; the
// number of mismatches.
int Mismatches(const PixelBufferInfo& info, double originX, double originY, double scaleX,
               double scaleY) {
    int wrong = 0;
    for (uint32_t j = 0; j < info.height; j += 3) {
        int sy = 0;
        if (!InsideOneBlock(originY, scaleY, j, &sy) || sy >= kHeight) continue;
        const uint8_t* row = info.scan0 + static_cast<size_t>(info.stride) * j;
        for (uint32_t i = 0; i < info.width; i += 3) {
            int sx = 0;
            if (!InsideOneBlock(originX, scaleX, i, &sx) || sx >= kWidth) continue;
            const uint8_t* px = row + 3 * i;
            if (px[2] != BlockValue(0, sx, sy) || px[1] != BlockValue(1, sx, sy) ||
                px[0] != BlockValue(2, sx, sy))
                ++wrong;
        }
    }
    return wrong;
}

struct SharedCase {
    int threads;
    bool checked;
};

class SharedImage : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedImage, ThreadsOnOneImageNeverCrashOrShowAWrongPicture) {
    vlmtest::EnsureGdal();
    vlmtest::TempDir images, tmp;
    vlmtest::ScopedTempFolderVariable tmpVariable(tmp.path());
    vlmtest::ScopedSettings settings({{kMinImageSizeForUnpack, L"1000"},
                                      {kViewMaxSizeForProxyCreation, L"65536"}});
    const std::string path = images.File("blocks.tif");
    ASSERT_TRUE(vlmtest::WriteGTiff(path, kWidth, kHeight, GDT_Byte,
                                    {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}, &BlockValue));
    const std::wstring name = vlmtest::Wide(path);
    const char* seconds = std::getenv("VLM_SHARED_IMAGE_SECONDS");
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 0);
    const int rounds = seconds != nullptr ? -1 : 150;

    const SharedCase c = GetParam();
    std::mutex turns;  // the host's own, for the checked threads
    std::vector<int> wrong(c.threads, 0), failed(c.threads, 0), requests(c.threads, 0);
    std::vector<std::thread> hosts;
    for (int t = 0; t < c.threads; ++t) {
        hosts.emplace_back([&, t] {
            std::mt19937 random(77 + t);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            if (::DoInitBitmap(name.c_str()) == nullptr) ++failed[t];
            for (int round = 0; rounds < 0 ? std::chrono::steady_clock::now() < until
                                           : round < rounds;
                 ++round) {
                ++requests[t];
                const int what = static_cast<int>(unit(random) * 10.0f);
                if (what == 0) {
                    // Let go of this thread's reference and take it again.
                    ::FreeBitmap(name.c_str());
                    if (::DoInitBitmap(name.c_str()) == nullptr) ++failed[t];
                    continue;
                }
                if (what == 1) {
                    float size[2];
                    ::GetImageSize(name.c_str(), size);
                    if (size[0] != kWidth || size[1] != kHeight) ++wrong[t];
                    continue;
                }
                std::unique_lock<std::mutex> turn(turns, std::defer_lock);
                if (c.checked) turn.lock();
                if (what == 2) {
                    ::ReleaseResources(name.c_str(), true);
                    continue;
                }
                // Display scales from 1/6 to 1.
                const float scale = 1.0f / (1.0f + unit(random) * 5.0f);
                const float seen[2] = {kWidth * scale, kHeight * scale};
                bool twoColour = false, trailing = false;
                PixelBufferInfo* info = nullptr;
                if (what < 6) {
                    float bitmapSize[2] = {};
                    void* bitmap = ::GetFullBitmap(name.c_str(), nullptr, false, seen, bitmapSize,
                                                   &twoColour, &info, &trailing);
                    if (bitmap == nullptr || info == nullptr) {
                        ++failed[t];
                    } else if (c.checked) {
                        wrong[t] += Mismatches(*info, 0.0, 0.0, bitmapSize[0] / kWidth,
                                               bitmapSize[1] / kHeight);
                    }
                } else {
                    const float clip[4] = {unit(random) * kWidth * 0.8f,
                                           unit(random) * kHeight * 0.8f,
                                           16.0f + unit(random) * kWidth * 0.5f,
                                           16.0f + unit(random) * kHeight * 0.5f};
                    float fullSize[2] = {}, placement[4] = {};
                    void* bitmap = ::ExtractImageRect(name.c_str(), nullptr, false, seen, clip,
                                                      fullSize, placement, &twoColour, &info,
                                                      &trailing);
                    if (bitmap == nullptr || info == nullptr) {
                        ++failed[t];
                    } else if (c.checked) {
                        const double sx = fullSize[0] / kWidth, sy = fullSize[1] / kHeight;
                        wrong[t] += Mismatches(*info, (placement[0] + 0.5) / sx,
                                               (placement[1] + 0.5) / sy, sx, sy);
                    }
                }
            }
            ::FreeBitmap(name.c_str());
        });
    }
    for (std::thread& host : hosts) host.join();
    JoinWorker();
    int total = 0;
    for (int t = 0; t < c.threads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(failed[t], 0) << "thread " << t;
        total += requests[t];
    }
    EXPECT_EQ(detail::RegisteredCount(), 0u);
    if (seconds != nullptr)
        std::printf("%d threads (%s): %d requests\n", c.threads, c.checked ? "checked" : "free",
                    total);
}

INSTANTIATE_TEST_SUITE_P(Threads, SharedImage,
                         ::testing::Values(SharedCase{2, false}, SharedCase{8, false},
                                           SharedCase{2, true}, SharedCase{8, true}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                             return std::to_string(info.param.threads) +
                                    (info.param.checked ? "Checked" : "Free");
                         });

}  // namespace
}  // namespace vlm
