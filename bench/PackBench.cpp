// Throughput of band packing per pixel format over in-memory bands, and of a
// whole-image direct region read.
#include <benchmark/benchmark.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitmap/BitmapSlot.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"
#include "extract/PackBand.h"
#include "extract/ReadRegionDirect.h"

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
    };
    return layouts;
}

DatasetPtr MakeDataset(const Layout& layout) {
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
        for (auto& v : values) v = rng() & 0xFFFF;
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

}  // namespace
