// Speed of the proxy pyramid: the downsampling pass on memory and over files,
// the region copy and the fill of a top level. Bytes are source bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "platform/HostSettings.h"
#include "proxy/AreaAverage.h"
#include "proxy/Downsample.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t count) {
    std::mt19937 engine(42);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(engine());
    return bytes;
}

const uint32_t kFormats[] = {vlm::PixelFormat24bppRGB, vlm::PixelFormat32bppARGB,
                             vlm::PixelFormat32bppCMYK, vlm::PixelFormat16bppGrayScale};

// Arguments: format index, source width, source height, generic pass (0/1).
void BM_DownsamplePass(benchmark::State& state) {
    const uint32_t format = kFormats[state.range(0)];
    const auto sw = static_cast<uint32_t>(state.range(1));
    const auto sh = static_cast<uint32_t>(state.range(2));
    const auto kind =
        state.range(3) != 0 ? vlm::detail::PassKind::Generic : vlm::detail::PassKind::Auto;
    const uint32_t dw = sw / 2;
    const uint32_t dh = sh / 2;
    const size_t sourceStride = vlm::RowStride(format, sw);
    const size_t destinationStride = vlm::RowStride(format, dw);
    const std::vector<uint8_t> source = RandomBytes(sourceStride * sh);
    std::vector<uint8_t> destination(destinationStride * dh);
    for (auto _ : state) {
        vlm::detail::DownsamplePass(format, source.data(), sourceStride, sw, sh, destination.data(),
                                    destinationStride, dw, dh, kind);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sw * sh *
                            vlm::BytesPerPixel(format));
    state.SetLabel(vlm::PixelFormatName(format));
}

void PassArguments(benchmark::internal::Benchmark* b) {
    for (int64_t format = 0; format < 4; ++format) {
        b->Args({format, 4096, 2048, 0});  // exact halving
        b->Args({format, 4096, 2048, 1});  // the same through the generic pass
        b->Args({format, 4097, 2049, 0});  // odd sizes
    }
}
BENCHMARK(BM_DownsamplePass)->Apply(PassArguments)->Unit(benchmark::kMillisecond);

// A filled top level of width x height (random bytes) kept between runs.
struct FilledTop {
    vlm::MapFileProxyBitmap level;
    FilledTop(uint32_t format, uint32_t width, uint32_t height) {
        level.CreateProxyFile(format, width, height, width, height);
        const std::vector<uint8_t> row = RandomBytes(level.Stride());
        vlm::ProxyIterator it;
        it.Init(&level, vlm::kFileMapWrite);
        while (uint8_t* r = it.Next()) std::memcpy(r, row.data(), row.size());
    }
};

// One level made from a file-backed parent, file creation included.
void BM_DownsampleLevel(benchmark::State& state) {
    const uint32_t format = kFormats[state.range(0)];
    const auto sw = static_cast<uint32_t>(state.range(1));
    const auto sh = static_cast<uint32_t>(state.range(2));
    FilledTop parent(format, sw, sh);
    for (auto _ : state) {
        vlm::MapFileProxyBitmap level;
        bool made = false;
        switch (format) {
            case vlm::PixelFormat24bppRGB:
                made = vlm::DownsampleRGB24(&level, &parent.level, sw / 2, sh / 2);
                break;
            case vlm::PixelFormat32bppARGB:
                made = vlm::DownsampleARGB32(&level, &parent.level, sw / 2, sh / 2);
                break;
            case vlm::PixelFormat32bppCMYK:
                made = vlm::DownsampleCMYK32(&level, &parent.level, sw / 2, sh / 2);
                break;
            default: made = vlm::DownsampleGray16(&level, &parent.level, sw / 2, sh / 2); break;
        }
        benchmark::DoNotOptimize(made);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sw * sh *
                            vlm::BytesPerPixel(format));
    state.SetLabel(vlm::PixelFormatName(format));
}
BENCHMARK(BM_DownsampleLevel)
    ->Args({0, 8192, 4096})
    ->Args({0, 8193, 4097})
    ->Args({1, 8192, 4096})
    ->Args({1, 8193, 4097})
    ->Unit(benchmark::kMillisecond);

// Host settings for the benchmarks: only the creation view size, when set.
const wchar_t* creationViewSize = nullptr;
bool BenchSettings(const wchar_t* key, wchar_t* value, int32_t capacity) {
    if (creationViewSize == nullptr || std::wcscmp(key, vlm::kViewMaxSizeForProxyCreation) != 0) {
        return false;
    }
    std::wcsncpy(value, creationViewSize, static_cast<size_t>(capacity));
    return true;
}

// An 800 x 600 rectangle out of a 3,750 x 2,812 RGB level (stride 11,252).
// Argument 1: the level's view size is one row, so every row gets its own
// view, for comparison with the shared views of the default size.
void BM_CopyRegion(benchmark::State& state) {
    creationViewSize = state.range(0) != 0 ? L"11252" : nullptr;
    vlm::SetHostCallback(&BenchSettings);
    FilledTop top(vlm::PixelFormat24bppRGB, 3750, 2812);
    for (auto _ : state) {
        PixelBufferInfo info{};
        Gdiplus::Bitmap* bitmap = top.level.CopyRegion(1000, 1000, 800, 600, info);
        benchmark::DoNotOptimize(bitmap);
        delete bitmap;
        vlm::FreePixelBuffer(info.scan0);
    }
    vlm::SetHostCallback(nullptr);
    creationViewSize = nullptr;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 800 * 600 * 3);
}
BENCHMARK(BM_CopyRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A whole build of a 6,000 x 4,500 RGB image (81 MB, inside the default unpack range) from a reader
// that writes rows.
void BM_BuildProxy(benchmark::State& state) {
    const std::vector<uint8_t> row = RandomBytes(vlm::RowStride(vlm::PixelFormat24bppRGB, 6000));
    const vlm::RegionReader reader = [&row](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                            uint32_t bh, uint32_t, uint8_t* buffer) {
        for (uint32_t r = 0; r < bh; ++r)
            std::memcpy(buffer + size_t{r} * row.size(), row.data(), row.size());
        return true;
    };
    for (auto _ : state) {
        vlm::MapFileProxyBitmap top;
        const bool built = top.BuildProxy(reader, vlm::PixelFormat24bppRGB, 6000, 4500, 6000, 4500);
        benchmark::DoNotOptimize(built);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 6000 * 4500 * 3);
}
BENCHMARK(BM_BuildProxy)->Unit(benchmark::kMillisecond);

}  // namespace
