// Faults injected into the proxy files, mappings and views, and into the
// allocation of pixel buffers and bitmap objects, at every call of the build
// and of the read: each image must end with a usable answer (a pyramid that
// stops at the failed level, an invalid top level and direct reads, or null
// to the host), never a crash, and with no proxy file left behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "cache/WholeImageBitmap.h"
#include "platform/FileMapping.h"
#include "platform/HostSettings.h"
#include "reliability/ReliabilityHelpers.h"
#include "support/TestSupport.h"

namespace vlm {
namespace {

using detail::FileMappingOp;
using vlmtest::Wide;

constexpr int kWidth = 512;
constexpr int kHeight = 384;
// 24-bit rows of 1,536 bytes, written in chunks and walked through views of
// 16 KiB: 10 rows a chunk, so the fill of the top level makes ceil(384 / 10) =
// 39 writes; the downsampling maps the views.
constexpr uint32_t kViewSize = 16384;
constexpr uint32_t kStride = kWidth * 3;
constexpr uint32_t kRowsPerChunk = kViewSize / kStride;
constexpr uint32_t kFillChunks = (kHeight + kRowsPerChunk - 1) / kRowsPerChunk;
// Levels that get a file: 512 x 384, 256 x 192 and 128 x 96; 64 x 48 has no
// side of 128 and is refused before any file is made.
constexpr uint32_t kLevelsWithFiles = 3;

uint8_t Sample(int band, int x, int y) { return static_cast<uint8_t>(x * (band + 1) + 3 * y + 50 * band); }

const char* OpName(FileMappingOp op) {
    switch (op) {
        case FileMappingOp::FindTempFolder: return "FindTempFolder";
        case FileMappingOp::CreateFile: return "CreateFile";
        case FileMappingOp::Reserve: return "Reserve";
        case FileMappingOp::CreateMapping: return "CreateMapping";
        case FileMappingOp::MapView: return "MapView";
        case FileMappingOp::UnmapView: return "UnmapView";
        case FileMappingOp::Write: return "Write";
    }
    return "?";
}

constexpr std::array<FileMappingOp, 7> kAllOps = {
    FileMappingOp::FindTempFolder, FileMappingOp::CreateFile, FileMappingOp::Reserve,
    FileMappingOp::CreateMapping,  FileMappingOp::MapView,    FileMappingOp::UnmapView,
    FileMappingOp::Write};

std::array<uint64_t, kAllOps.size()> OpCounts() {
    std::array<uint64_t, kAllOps.size()> counts{};
    for (size_t i = 0; i < kAllOps.size(); ++i) counts[i] = detail::FileMappingOpCount(kAllOps[i]);
    return counts;
}

uint64_t Calls(const std::array<uint64_t, kAllOps.size()>& before,
               const std::array<uint64_t, kAllOps.size()>& after, FileMappingOp op) {
    const size_t i = static_cast<size_t>(op);
    return after[i] - before[i];
}

int32_t State(const std::wstring& name) {
    float progress = 0.0f;
    return GetProxyState(name.c_str(), &progress);
}

constexpr int32_t kReady = static_cast<int32_t>(ProxyState::Ready);
constexpr int32_t kWithoutPyramid = static_cast<int32_t>(ProxyState::WithoutPyramid);

// A 512 x 384 RGB image registered with a test-owned TMPDIR, the unpack
// minimum lowered so that it gets a pyramid, and small views everywhere.
class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlmtest::EnsureGdal();
        const std::string path = images.File("rgb.tif");
        ASSERT_TRUE(vlmtest::WriteGTiff(path, kWidth, kHeight, GDT_Byte,
                                        {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
                                        [](int b, int x, int y) { return Sample(b, x, y); }));
        name = Wide(path);
        settings.Set(kMinImageSizeForUnpack, L"1000");
        // The full-resolution copy's calls are among those that fail.
        settings.Set(kPyramidFullResolution, L"1");
        settings.Set(kViewMaxSizeForProxyCreation, std::to_wstring(kViewSize));
        settings.Set(kViewMaxSizeForIterator, std::to_wstring(kViewSize));
        // The chunk arithmetic above is the fill's on one thread; the fill on
        // several threads has tests of its own.
        settings.Set(kProxyBuildThreads, L"1");
    }

    void TearDown() override {
        vlmtest::ScopedNoFaults::Reset();
        JoinWorker();
        EXPECT_EQ(detail::RegisteredCount(), 0u);
        ExpectNoProxyFile();
    }

    void ExpectNoProxyFile() const {
        EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u) << "no proxy file is visible";
        EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u) << "no proxy file is held open";
    }

    // Registers the image and waits until the worker has handled it.
    void RegisterAndBuild() {
        ASSERT_NE(DoInitBitmap(name.c_str()), nullptr);
        JoinWorker();
    }

    // Frees the image; afterwards nothing of its pyramid may remain.
    void Free() {
        EXPECT_TRUE(FreeBitmap(name.c_str()));
        JoinWorker();
        ExpectNoProxyFile();
    }

    const ImageCache& Entry() const { return *FindEntry(name.c_str()); }

    size_t ValidLevels() const {
        size_t count = 0;
        for (const MapFileProxyBitmap* level = Entry().readyProxy.get(); level != nullptr;
             level = level->Next())
            count += level->IsValid() ? 1 : 0;
        return count;
    }

    // GetFullBitmap at the display size given; the bitmap (null on failure)
    // with its description, and the outputs as written.
    struct Answer {
        Gdiplus::Bitmap* bitmap = nullptr;
        PixelBufferInfo* info = nullptr;
        float size[2] = {-1.0f, -1.0f};
    };
    Answer Full(float width, float height) {
        Answer answer;
        const float seen[2] = {width, height};
        bool twoColour = true, trailing = true;
        answer.bitmap =
            GetFullBitmap(name.c_str(), seen, answer.size, &twoColour, &answer.info, &trailing);
        return answer;
    }

    // The whole image at full resolution, byte for byte: B, G, R per pixel.
    void ExpectExactFullBitmap(const Answer& answer) const {
        ASSERT_NE(answer.bitmap, nullptr);
        ASSERT_NE(answer.info, nullptr);
        ASSERT_EQ(answer.info->width, static_cast<uint32_t>(kWidth));
        ASSERT_EQ(answer.info->height, static_cast<uint32_t>(kHeight));
        ASSERT_EQ(answer.info->stride, static_cast<int32_t>(kStride));
        ASSERT_EQ(answer.info->pixelFormat, PixelFormat24bppRGB);
        size_t wrong = 0;
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* row = answer.info->scan0 + static_cast<size_t>(y) * kStride;
            for (int x = 0; x < kWidth; ++x) {
                wrong += row[3 * x] != Sample(2, x, y) || row[3 * x + 1] != Sample(1, x, y) ||
                         row[3 * x + 2] != Sample(0, x, y);
            }
        }
        EXPECT_EQ(wrong, 0u) << "pixels differ from the image";
    }

    // The image seen at a quarter of its size: the 256 x 192 level serves it
    // (the first whose scale is at most twice the read scale) while it is
    // valid; otherwise the 128 x 96 level or a direct read at that size.
    void ExpectQuarterBitmap(const Answer& answer) const {
        ASSERT_NE(answer.bitmap, nullptr);
        const bool halfLevel = ValidLevels() >= 2;
        EXPECT_EQ(answer.info->width, halfLevel ? 256u : 128u);
        EXPECT_EQ(answer.info->height, halfLevel ? 192u : 96u);
    }

    vlmtest::TempDir images;
    vlmtest::TempDir tmp;
    vlmtest::ScopedTmpDirValue tmpDir{tmp.path()};
    vlmtest::ScopedSettings settings;
    vlmtest::ScopedNoFaults noFaults;
    std::wstring name;
};

// ---- the build --------------------------------------------------------------

class BuildFaultTest : public FaultInjectionTest,
                       public ::testing::WithParamInterface<FileMappingOp> {};

// The n-th call of one operation fails, for every n the build makes. A fault
// in the top level leaves it invalid (state 4, every read direct); a fault
// further down ends the pyramid at the failed level (state 3).
TEST_P(BuildFaultTest, EveryCallOfTheBuildCanFail) {
    const FileMappingOp op = GetParam();
    // One build without faults tells how many calls there are to fail.
    const std::array<uint64_t, kAllOps.size()> before = OpCounts();
    RegisterAndBuild();
    const uint64_t calls = Calls(before, OpCounts(), op);
    ASSERT_EQ(State(name), kReady);
    ASSERT_EQ(ValidLevels(), kLevelsWithFiles);
    Free();
    // The top level is filled by writes, one a chunk; views are the
    // downsampling's; the other operations happen once per level file.
    const bool views = op == FileMappingOp::MapView || op == FileMappingOp::UnmapView;
    if (views) {
        ASSERT_GT(calls, 0u) << "the downsampling maps views";
    } else if (op == FileMappingOp::Write) {
        ASSERT_EQ(calls, kFillChunks) << "one write per chunk of the top level";
    } else {
        ASSERT_EQ(calls, kLevelsWithFiles) << "one call per level file";
    }
    const uint64_t topLevelCalls = op == FileMappingOp::Write ? kFillChunks : views ? 0 : 1;

    for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(OpName(op)) + " call " + std::to_string(n) + " of " +
                     std::to_string(calls));
        detail::FailFileMappingOp(op, static_cast<uint32_t>(n));
        RegisterAndBuild();
        detail::ClearFileMappingFaults();
        EXPECT_EQ(vlmtest::ProxyFilesIn(tmp.path()), 0u);

        const bool topLevelFailed = n <= topLevelCalls;
        const int32_t state = State(name);
        if (topLevelFailed) {
            EXPECT_EQ(state, kWithoutPyramid);
            ASSERT_NE(Entry().readyProxy, nullptr);
            EXPECT_FALSE(Entry().readyProxy->IsValid());
            EXPECT_EQ(Entry().readyProxy->Next(), nullptr);
        } else {
            EXPECT_EQ(state, kReady);
            EXPECT_GE(ValidLevels(), 1u);
            if (!views) {
                EXPECT_EQ(ValidLevels(), n - 1) << "the pyramid ends at the failed level";
            }
        }

        // Whatever failed, the host gets the image; with no pyramid straight
        // from the dataset, without a single view.
        const uint64_t viewsBefore = detail::FileMappingOpCount(FileMappingOp::MapView);
        ExpectExactFullBitmap(Full(kWidth, kHeight));
        ExpectQuarterBitmap(Full(kWidth / 4, kHeight / 4));
        if (topLevelFailed) {
            EXPECT_EQ(detail::FileMappingOpCount(FileMappingOp::MapView), viewsBefore);
        }
        Free();
    }
}

INSTANTIATE_TEST_SUITE_P(AllOps, BuildFaultTest, ::testing::ValuesIn(kAllOps),
                         [](const ::testing::TestParamInfo<FileMappingOp>& info) {
                             return std::string(OpName(info.param));
                         });

// ---- the read ---------------------------------------------------------------

class ReadFaultTest : public FaultInjectionTest,
                      public ::testing::WithParamInterface<FileMappingOp> {};

// A view of a published pyramid that cannot be mapped or unmapped fails that
// copy only: the host still gets the image (from a smaller level or from the
// dataset), and the pyramid serves the next request as before.
TEST_P(ReadFaultTest, EveryViewOfARequestCanFail) {
    const FileMappingOp op = GetParam();
    RegisterAndBuild();
    ASSERT_EQ(State(name), kReady);

    struct Request {
        float width, height;
    };
    for (const Request request : {Request{kWidth, kHeight}, Request{kWidth / 4, kHeight / 4}}) {
        ReleaseResources(name.c_str(), true);
        const uint64_t before = detail::FileMappingOpCount(op);
        ASSERT_NE(Full(request.width, request.height).bitmap, nullptr);
        const uint64_t calls = detail::FileMappingOpCount(op) - before;
        ASSERT_GE(calls, 1u) << "the request reads from the pyramid";

        for (uint64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(OpName(op)) + " call " + std::to_string(n) + " of " +
                         std::to_string(calls) + " for " + std::to_string(request.width));
            ReleaseResources(name.c_str(), true);
            detail::FailFileMappingOp(op, static_cast<uint32_t>(n));
            const Answer answer = Full(request.width, request.height);
            detail::ClearFileMappingFaults();
            ASSERT_NE(answer.bitmap, nullptr);
            // Passed over, the failed level leaves the request to a smaller
            // level (one below 256 pixels is taken at any scale) or the dataset.
            const std::array<std::array<uint32_t, 2>, 3> sizes = {
                {{uint32_t{kWidth}, uint32_t{kHeight}}, {256u, 192u}, {128u, 96u}}};
            bool known = false;
            for (const auto& size : sizes)
                known |= answer.info->width == size[0] && answer.info->height == size[1];
            EXPECT_TRUE(known) << answer.info->width << " x " << answer.info->height;
            if (request.width == kWidth && answer.info->width == uint32_t{kWidth}) {
                ExpectExactFullBitmap(answer);
            }

            ReleaseResources(name.c_str(), true);
            if (request.width == kWidth) {
                ExpectExactFullBitmap(Full(kWidth, kHeight));
            } else {
                ExpectQuarterBitmap(Full(request.width, request.height));
            }
        }
    }
    EXPECT_EQ(State(name), kReady);
    Free();
}

INSTANTIATE_TEST_SUITE_P(Views, ReadFaultTest,
                         ::testing::Values(FileMappingOp::MapView, FileMappingOp::UnmapView),
                         [](const ::testing::TestParamInfo<FileMappingOp>& info) {
                             return std::string(OpName(info.param));
                         });

// ---- the temporary folder ---------------------------------------------------

// A TMPDIR that is missing or is not a folder: no proxy file can be made, the
// top level stays invalid and every read is direct.
TEST_F(FaultInjectionTest, UnusableTemporaryFolder) {
    const std::string regularFile = tmp.File("not-a-folder");
    ASSERT_TRUE(vlmtest::WriteGTiff(regularFile, 1, 1, GDT_Byte, {GCI_GrayIndex}, nullptr));
    const std::string folders[] = {tmp.File("missing"), tmp.File("missing/deeper"), regularFile};
    for (const std::string& folder : folders) {
        SCOPED_TRACE("TMPDIR=" + folder);
        vlmtest::ScopedTmpDirValue unusable(folder);
        RegisterAndBuild();
        EXPECT_EQ(State(name), kWithoutPyramid);
        EXPECT_EQ(vlmtest::OpenProxyFiles(tmp.path()), 0u);
        ExpectExactFullBitmap(Full(kWidth, kHeight));
        ExpectQuarterBitmap(Full(kWidth / 4, kHeight / 4));
        Free();
    }
    std::remove(regularFile.c_str());
}

// ---- allocations ------------------------------------------------------------

struct AllocationCase {
    const char* what;
    bool proxies;           // the image has a pyramid
    bool pixelBuffers;      // pixel buffers fail (else bitmap objects)
    int64_t successes;      // allocations that still succeed
    bool hostGetsBitmap;    // a non-null bitmap comes back
};

// Pixel buffers that cannot be had make the request fail (null, outputs
// untouched); bitmap objects that cannot be had leave the host a null bitmap
// with the outputs written. Either way the next request, with memory back,
// reads the image anew.
TEST_F(FaultInjectionTest, AllocationFailuresOfARequest) {
    const AllocationCase cases[] = {
        {"no pixel buffer, direct read", false, true, 0, false},
        {"no pixel buffer, pyramid", true, true, 0, false},
        {"one pixel buffer, direct read", false, true, 1, true},
        {"one pixel buffer, pyramid", true, true, 1, true},
        {"no bitmap object, direct read", false, false, 0, false},
        {"no bitmap object, pyramid", true, false, 0, false},
        {"one bitmap object, direct read", false, false, 1, true},
        {"one bitmap object, pyramid", true, false, 1, true},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.what);
        settings.Set(kUseTmpFilesForProxyImages, c.proxies ? L"1" : L"0");
        RegisterAndBuild();
        ASSERT_EQ(State(name), c.proxies ? kReady : kWithoutPyramid);

        const auto failAllocations = [&c] {
            if (c.pixelBuffers) {
                detail::SetPixelBufferAllocFailAfter(c.successes);
            } else {
                detail::SetGdipAllocFailAfter(c.successes);
            }
        };
        failAllocations();
        const Answer answer = Full(kWidth, kHeight);
        vlmtest::ScopedNoFaults::Reset();
        EXPECT_EQ(answer.bitmap != nullptr, c.hostGetsBitmap);
        if (c.hostGetsBitmap) {
            ExpectExactFullBitmap(answer);
        } else if (c.pixelBuffers) {
            EXPECT_EQ(answer.size[0], -1.0f) << "a failed request writes nothing";
            EXPECT_EQ(answer.info, nullptr);
        } else {
            // The pixels were read; only the object over them is missing.
            EXPECT_EQ(answer.size[0], static_cast<float>(kWidth));
            ASSERT_NE(answer.info, nullptr);
            EXPECT_EQ(answer.info->width, static_cast<uint32_t>(kWidth));
        }

        // The same for a region: clip 10, 20, 100 x 50 is the region 10, 20,
        // 101 x 51, read at full resolution.
        float fullSize[2] = {-1.0f, -1.0f}, placement[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
        const float seen[2] = {kWidth, kHeight};
        const float clip[4] = {10.0f, 20.0f, 100.0f, 50.0f};
        bool twoColour = true, trailing = true;
        PixelBufferInfo* info = nullptr;
        ReleaseResources(name.c_str(), true);
        failAllocations();
        Gdiplus::Bitmap* part = ExtractImageRect(name.c_str(), seen, clip, fullSize, placement,
                                                 &twoColour, &info, &trailing);
        vlmtest::ScopedNoFaults::Reset();
        EXPECT_EQ(part != nullptr, c.hostGetsBitmap);
        if (c.hostGetsBitmap || !c.pixelBuffers) {
            EXPECT_EQ(placement[2], 101.0f);
            EXPECT_EQ(placement[3], 51.0f);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->width, 101u);
        } else {
            EXPECT_EQ(placement[0], -1.0f) << "a failed request writes nothing";
            EXPECT_EQ(info, nullptr);
        }
        // Memory is back: the slot left without a bitmap is not served again.
        ExpectExactFullBitmap(Full(kWidth, kHeight));
        Free();
    }
}

// The build makes its strips' bitmap objects over the mapped views and
// allocates no pixel buffer: neither failing stops the pyramid.
TEST_F(FaultInjectionTest, AllocationFailuresDuringTheBuild) {
    detail::SetPixelBufferAllocFailAfter(0);
    detail::SetGdipAllocFailAfter(0);
    RegisterAndBuild();
    vlmtest::ScopedNoFaults::Reset();
    EXPECT_EQ(State(name), kReady);
    EXPECT_EQ(ValidLevels(), kLevelsWithFiles);
    ExpectExactFullBitmap(Full(kWidth, kHeight));
    Free();
}

// GetBmp hands the host an object of its own: none when GDI+ has no memory.
TEST_F(FaultInjectionTest, GetBmpWithoutMemoryForTheObject) {
    for (const int64_t successes : {0, 1}) {
        SCOPED_TRACE(successes);
        detail::SetGdipAllocFailAfter(successes);
        bool flag = successes == 0;
        Gdiplus::Bitmap* bitmap = GetBmp(name.c_str(), &flag);
        vlmtest::ScopedNoFaults::Reset();
        EXPECT_EQ(bitmap != nullptr, successes > 0);
        EXPECT_EQ(flag, successes > 0);
        delete bitmap;
    }
}

}  // namespace
}  // namespace vlm
