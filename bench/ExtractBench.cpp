// Benchmarks of the display path: a cache hit on a full slot array, and a
// whole-image request read directly from the dataset.
#include <benchmark/benchmark.h>
#include <gdal.h>

#include <string>

#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "cache/ProxyWorker.h"
#include "cache/ReleaseResources.h"
#include "cache/ServeBitmap.h"
#include "platform/HostSettings.h"

namespace {

// Answers like a host that knows only the proxy switch (off: every request
// is served directly, five slots queued).
bool Settings(const wchar_t* key, wchar_t* value, int32_t capacity) {
    if (std::wstring(key) != vlm::kUseTmpFilesForProxyImages || capacity < 2) return false;
    value[0] = L'0';
    value[1] = L'\0';
    return true;
}

// A registered RGB GeoTIFF of the given size in /tmp, freed at the end.
class Image {
public:
    Image(int width, int height) {
        GDALAllRegister();
        path_ = "/tmp/vlm-bench-" + std::to_string(width) + "x" + std::to_string(height) + ".tif";
        GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path_.c_str(), width, height,
                                     3, GDT_Byte, nullptr);
        for (int b = 1; b <= 3; ++b) {
            GDALRasterBandH band = GDALGetRasterBand(ds, b);
            GDALSetRasterColorInterpretation(band, static_cast<GDALColorInterp>(GCI_RedBand + b - 1));
            GDALFillRaster(band, 40.0 * b, 0.0);
        }
        GDALClose(ds);
        vlm::SetHostCallback(&Settings);
        name_.assign(path_.begin(), path_.end());
        vlm::DoInitBitmap(name_.c_str());
        vlm::JoinWorker();
    }
    ~Image() {
        vlm::FreeBitmap(name_.c_str());
        VSIUnlink(path_.c_str());
    }
    const wchar_t* name() const { return name_.c_str(); }

private:
    std::string path_;
    std::wstring name_;
};

void BM_CacheHitOnFullSlots(benchmark::State& state) {
    Image image(4000, 3000);
    float size[2];
    bool twoColour, trailing;
    PixelBufferInfo* info;
    // Five distinct regions fill the slots; the last one is asked again.
    for (int i = 0; i < 5; ++i) {
        const float seen[2] = {800.0f, 600.0f};
        const float clip[4] = {500.0f * i, 0.0f, 400.0f, 300.0f};
        float full[2], placement[4];
        vlm::ExtractImageRect(image.name(), seen, clip, full, placement, &twoColour, &info,
                              &trailing);
    }
    const float seen[2] = {800.0f, 600.0f};
    const float clip[4] = {2000.0f, 0.0f, 400.0f, 300.0f};
    for (auto _ : state) {
        float full[2], placement[4];
        benchmark::DoNotOptimize(vlm::ExtractImageRect(image.name(), seen, clip, full, placement,
                                                       &twoColour, &info, &trailing));
    }
    (void)size;
}
BENCHMARK(BM_CacheHitOnFullSlots);

void BM_WholeImageDirect(benchmark::State& state) {
    Image image(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const float seen[2] = {800.0f, 600.0f};
    float size[2];
    bool twoColour, trailing;
    PixelBufferInfo* info;
    for (auto _ : state) {
        vlm::ReleaseResources(image.name(), true);
        benchmark::DoNotOptimize(
            vlm::GetFullBitmap(image.name(), seen, size, &twoColour, &info, &trailing));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_WholeImageDirect)->Args({2000, 1500})->Args({8000, 6000})->Unit(benchmark::kMillisecond);

}  // namespace
