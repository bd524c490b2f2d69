// Throughput of band packing per pixel format over in-memory bands, of a
// whole-image direct region read, of an 800 x 600 view of a 16-bit image with
// and without the stretch, and (given an image) the cost of the statistics.
#include <benchmark/benchmark.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"
#include "raster/Rendering.h"

namespace {

constexpr int kSide = 2048;

struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(ds); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

struct Layout {
    const char* name;
    GDALDataType type;
    std::vector<GDALColorInterp> interps;
    uint32_t format;
    bool palette;
};

const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {"RGB8_24bppRGB", GDT_Byte, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
         vlm::PixelFormat24bppRGB, false},
        {"RGBA8_32bppARGB", GDT_Byte, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand},
         vlm::PixelFormat32bppARGB, false},
        {"CMYK8_32bppCMYK", GDT_Byte,
         {GCI_CyanBand, GCI_MagentaBand, GCI_YellowBand, GCI_BlackBand}, vlm::PixelFormat32bppCMYK,
         false},
        {"Gray8_16bppGray", GDT_Byte, {GCI_GrayIndex}, vlm::PixelFormat16bppGrayScale, false},
        {"Palette8_32bppARGB", GDT_Byte, {GCI_PaletteIndex}, vlm::PixelFormat32bppARGB, true},
        {"Palette8_16bppGray", GDT_Byte, {GCI_PaletteIndex}, vlm::PixelFormat16bppGrayScale, true},
        {"RGB16_24bppRGB", GDT_UInt16, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand},
         vlm::PixelFormat24bppRGB, false},
        {"Gray16_16bppGray", GDT_UInt16, {GCI_GrayIndex}, vlm::PixelFormat16bppGrayScale, false},
    };
    return layouts;
}

// `sceneLike`: 16-bit values as a satellite scene holds them (300 to
// 3,900: smooth shading, edges and grain) instead of random ones over the
// whole 16-bit range.
DatasetPtr MakeDataset(const Layout& layout, bool sceneLike = false) {
    static const bool registered = [] {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
        return true;
    }();
    (void)registered;
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    DatasetPtr ds(mem->Create("", kSide, kSide, static_cast<int>(layout.interps.size()),
                              layout.type, nullptr));
    std::mt19937 rng(42);
    std::vector<uint32_t> values(size_t{kSide} * kSide);
    for (size_t b = 0; b < layout.interps.size(); ++b) {
        if (sceneLike) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    const double shade = 0.5 + 0.25 * std::sin(x / 97.0 + b) * std::cos(y / 131.0);
                    const double edge = ((x / 300 + y / 200) % 2 != 0) ? 0.2 : 0.0;
                    values[size_t(y) * kSide + x] =
                        300 + static_cast<uint32_t>(3000 * std::min(1.0, shade + edge)) +
                        (rng() % 600);
                }
            }
        } else {
            for (auto& v : values) v = rng() & 0xFFFF;
        }
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
        band->SetColorInterpretation(layout.interps[b]);
        if (band->RasterIO(GF_Write, 0, 0, kSide, kSide, values.data(), kSide, kSide, GDT_UInt32,
                           0, 0, nullptr) != CE_None)
            return nullptr;
        if (layout.palette) {
            GDALColorTable table;
            for (short i = 0; i < 256; ++i) {
                const GDALColorEntry e{i, short(255 - i), short(i / 3), 255};
                table.SetColorEntry(i, &e);
            }
            band->SetColorTable(&table);
        }
    }
    return ds;
}

// Packs every band of the layout into one reused buffer (so that first touch
// of fresh memory is not measured); items are samples, one per band and pixel.
void BM_PackBand(benchmark::State& state) {
    const Layout& layout = Layouts()[static_cast<size_t>(state.range(0))];
    const bool direct = state.range(1) != 0;
    state.SetLabel(std::string(layout.name) + (direct ? "/direct8" : "/samples32"));
    DatasetPtr ds = MakeDataset(layout);
    if (!ds) {
        state.SkipWithError("fixture could not be written");
        return;
    }
    const uint64_t stride = vlm::RowStride(layout.format, kSide);
    std::vector<uint8_t> buffer(stride * kSide, 0);
    const PixelBufferInfo info{kSide, kSide, static_cast<int32_t>(stride), layout.format,
                               buffer.data(), 0};
    vlm::RecursiveLock lock;
    vlm::detail::SetDirectByteReads(direct);
    for (auto _ : state) {
        for (int b = 1; b <= ds->GetRasterCount(); ++b)
            vlm::PackBand(lock, ds->GetRasterBand(b), info, 0, 0, kSide, kSide, b);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    vlm::detail::SetDirectByteReads(true);
    state.SetItemsProcessed(state.iterations() * int64_t{kSide} * kSide * ds->GetRasterCount());
    state.SetBytesProcessed(state.iterations() * int64_t(stride) * kSide);
}
BENCHMARK(BM_PackBand)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A whole-image request at full size: allocation, zero fill, every band.
void BM_ReadRegionDirectWholeImage(benchmark::State& state) {
    const Layout& layout = Layouts()[static_cast<size_t>(state.range(0))];
    const uint32_t side = static_cast<uint32_t>(state.range(1));
    state.SetLabel(std::string(layout.name) + " into " + std::to_string(side) + "x" +
                   std::to_string(side));
    DatasetPtr ds = MakeDataset(layout);
    if (!ds) {
        state.SkipWithError("fixture could not be written");
        return;
    }
    vlm::RecursiveLock lock;
    for (auto _ : state) {
        vlm::BitmapSlot slot;
        const bool ok = vlm::ReadRegionDirect(slot, ds.get(), lock, 0, 0, kSide, kSide, side,
                                              side, layout.format, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(slot.info.scan0);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{side} * side * ds->GetRasterCount());
}
BENCHMARK(BM_ReadRegionDirectWholeImage)
    ->ArgsProduct({{0, 1}, {kSide, kSide / 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An 800 x 600 view of a 16-bit image: every band packed as the plain low
// byte (stretch 0) or stretched between its percentiles (1), either a region
// at full resolution or the whole 2048 x 1536 top of the image reduced to it,
// of random values over the whole 16-bit range (the worst case for the
// stretch's lookup) or of scene-like ones. The bands are in memory, so that
// what differs is the packing itself.
void BM_PackView16(benchmark::State& state) {
    const Layout& layout = Layouts()[static_cast<size_t>(state.range(0))];
    const bool stretch = state.range(1) != 0;
    const bool reduced = state.range(2) != 0;
    const bool sceneLike = state.range(3) != 0;
    state.SetLabel(std::string(layout.name) + (stretch ? "/stretch" : "/plain") +
                   (reduced ? "/2048x1536->800x600" : "/800x600") +
                   (sceneLike ? "/scene" : "/random"));
    DatasetPtr ds = MakeDataset(layout, sceneLike);
    if (!ds) {
        state.SkipWithError("fixture could not be written");
        return;
    }
    vlm::ImageRendering rendering;
    if (stretch) {
        rendering.stretch = vlm::StretchMode::Percentiles;
        rendering.bands = vlm::ComputeImageStretch(ds.get(), layout.format, rendering.stretch);
    }
    const uint32_t w = reduced ? 2048 : 800, h = reduced ? 1536 : 600;
    const uint64_t stride = vlm::RowStride(layout.format, 800);
    std::vector<uint8_t> buffer(stride * 600, 0);
    const PixelBufferInfo info{800, 600, static_cast<int32_t>(stride), layout.format,
                               buffer.data(), 0};
    vlm::RecursiveLock lock;
    for (auto _ : state) {
        for (int b = 1; b <= ds->GetRasterCount(); ++b)
            vlm::PackBand(lock, ds->GetRasterBand(b), info, reduced ? 0 : 100, reduced ? 0 : 100,
                          w, h, b, stretch ? &rendering : nullptr);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{800} * 600 * ds->GetRasterCount());
}
BENCHMARK(BM_PackView16)
    ->ArgsProduct({{6, 7}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The statistics of a large image's bands as the stretch works them out
// (GDAL's sampled histogram), beside GDAL's own sampled minimum and maximum
// and its exact histogram (a pass over every pixel). The image is named by
// VLM_BENCH_STATS_IMAGE (e.g. a 20,000 x 15,000 16-bit GeoTIFF); without it
// the case is skipped. Each iteration opens the file afresh, so that no block
// stays cached from the one before (the system's file cache does).
void BM_StretchStatistics(benchmark::State& state) {
    const char* path = std::getenv("VLM_BENCH_STATS_IMAGE");
    const int64_t how = state.range(0);
    state.SetLabel(how == 0 ? "stretch percentiles" : how == 1 ? "stretch min-max"
                   : how == 2 ? "GDAL approximate min-max" : "GDAL exact histogram");
    if (path == nullptr || *path == '\0') {
        state.SkipWithError("set VLM_BENCH_STATS_IMAGE to a large image");
        return;
    }
    GDALAllRegister();
    for (auto _ : state) {
        DatasetPtr ds(static_cast<GDALDataset*>(GDALOpen(path, GA_ReadOnly)));
        if (!ds) {
            state.SkipWithError("the image does not open");
            return;
        }
        if (how <= 1) {
            const auto stretches = vlm::ComputeImageStretch(
                ds.get(), vlm::PixelFormat24bppRGB,
                how == 0 ? vlm::StretchMode::Percentiles : vlm::StretchMode::MinMax);
            benchmark::DoNotOptimize(stretches.data());
        } else {
            for (int b = 1; b <= ds->GetRasterCount(); ++b) {
                GDALRasterBand* band = ds->GetRasterBand(b);
                if (how == 2) {
                    double range[2];
                    benchmark::DoNotOptimize(band->ComputeRasterMinMax(TRUE, range));
                } else {
                    // GDAL's own, not the driver's, which would keep it beside
                    // the file and answer the next round from there.
                    std::vector<GUIntBig> histogram(65536);
                    benchmark::DoNotOptimize(band->GDALRasterBand::GetHistogram(
                        -0.5, 65535.5, 65536, histogram.data(), FALSE, FALSE, nullptr, nullptr));
                }
            }
        }
    }
}
BENCHMARK(BM_StretchStatistics)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
