// The level passes of the pyramid: one pass over the parent's rows through
// two iterators, or an exact halving split into bands of rows on several
// threads; the arithmetic is proxy/AreaAverage's.
#include "proxy/Downsample.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "bitmap/PixelFormat.h"
#include "proxy/AreaAverage.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/ProxyIterator.h"
#include "proxy/WorkQueue.h"

namespace vlm {
namespace {

// The averager of a level pass: weighted by alpha for a chain that asks it.
std::unique_ptr<RowAverager> MakeLevelAverager(uint32_t pixelFormat, bool alphaWeighted,
                                               uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    if (alphaWeighted) return MakeAlphaWeightedAverager(sw, sh, dw, dh);
    return MakeRowAverager(pixelFormat, sw, sh, dw, dh);
}

// Destination rows `first` .. `end` of an exact halving, from source rows
// 2 first .. 2 end, through iterators of their own; true when every row was
// written and the last view reached the file. Stops early once `failed` is
// set (by another band).
bool HalveRows(uint32_t pixelFormat, bool alphaWeighted, MapFileProxyBitmap* level,
               const MapFileProxyBitmap* parent, uint32_t sw, uint32_t dw, uint32_t first,
               uint32_t end, BuildProgress* progress, const std::atomic<bool>& failed) {
    const std::unique_ptr<RowAverager> averager =
        MakeLevelAverager(pixelFormat, alphaWeighted, sw, 2 * (end - first), dw, end - first);
    if (!averager) return false;
    ProxyIterator baseProxyIterator;
    ProxyIterator scaleProxyIterator;
    baseProxyIterator.Init(parent, kFileMapRead);
    scaleProxyIterator.Init(level, kFileMapWrite);
    baseProxyIterator.nextRow = 2 * first;
    scaleProxyIterator.nextRow = first;
    for (uint32_t d = first; d < end; ++d) {
        if (failed.load()) return false;
        for (int half = 0; half < 2; ++half) {
            const uint8_t* sourceRow = baseProxyIterator.Next();
            if (sourceRow == nullptr) return false;
            if (averager->AddRow(sourceRow)) {
                uint8_t* destinationRow = scaleProxyIterator.Next();
                if (destinationRow == nullptr) return false;
                averager->WriteRow(destinationRow);
            }
        }
        if (progress != nullptr) progress->done.fetch_add(2, std::memory_order_relaxed);
    }
    return scaleProxyIterator.view.Unmap();
}

// An exact halving on several threads: bands of destination rows taken in
// turn by the building thread and its helpers. While a host read is in
// progress the helpers take none, and the building thread goes on alone.
// A band that fails, or throws, fails the level.
bool HalveInBands(uint32_t pixelFormat, bool alphaWeighted, MapFileProxyBitmap* level,
                  const MapFileProxyBitmap* parent, uint32_t sw, uint32_t dw, uint32_t dh,
                  uint32_t threads, uint32_t bandRows, BuildProgress* progress) {
    const uint32_t bands = (dh + bandRows - 1) / bandRows;
    // Seen by every band at each row, so that the others stop soon too.
    std::atomic<bool> failed{false};
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    options.cancelled = [level] { return level->IsClosed(); };
    options.threadName = "vlm-fill";
    try {
        return RunWorkQueue(
            threads, bands,
            [&](size_t, size_t band) {
                const uint32_t first = static_cast<uint32_t>(band) * bandRows;
                const uint32_t end = std::min(dh, first + bandRows);
                if (HalveRows(pixelFormat, alphaWeighted, level, parent, sw, dw, first, end,
                              progress, failed))
                    return true;
                failed.store(true);
                return false;
            },
            options);
    } catch (...) {
        return false;
    }
}

// Bands of a halving on several threads have at least this many rows.
constexpr uint32_t kMinHalvingBandRows = 64;

// The level downsampler shared by the four variants.
bool DownsampleLevel(uint32_t variantFormat, MapFileProxyBitmap* level, MapFileProxyBitmap* parent,
                     uint32_t width, uint32_t height, BuildProgress* progress, uint32_t threads) {
    if (level == nullptr || parent == nullptr || parent->PixelFormat() != variantFormat)
        return false;
    const uint32_t sw = parent->Width();
    const uint32_t sh = parent->Height();
    if (sw < width || sh < height || uint64_t{sw} * sh > (uint64_t{1} << 32)) return false;
    if (!level->CreateProxyFile(variantFormat, sw, sh, width, height)) return false;
    const bool alphaWeighted = parent->AlphaWeighted() && variantFormat == PixelFormat32bppARGB;

    // Bands of a few hundred rows: enough for each thread to take several.
    const uint32_t bandRows = std::max(kMinHalvingBandRows, height / (8 * std::max(threads, 1u)));
    if (threads >= 2 && height >= 2 * bandRows && sw == 2 * uint64_t{width} &&
        sh == 2 * uint64_t{height})
        return HalveInBands(variantFormat, alphaWeighted, level, parent, sw, width, height,
                            threads, bandRows, progress);

    const std::unique_ptr<RowAverager> averager =
        MakeLevelAverager(variantFormat, alphaWeighted, sw, sh, width, height);
    ProxyIterator baseProxyIterator;
    ProxyIterator scaleProxyIterator;
    baseProxyIterator.Init(parent, kFileMapRead);
    scaleProxyIterator.Init(level, kFileMapWrite);

    // A pass that cannot read every source row or write every destination row
    // leaves the level incomplete; it must not be taken for a finished one.
    uint32_t rowsWritten = 0;
    for (uint32_t r = 0; r < sh; ++r) {
        const uint8_t* sourceRow = baseProxyIterator.Next();
        if (sourceRow == nullptr) return false;
        if (averager->AddRow(sourceRow)) {
            uint8_t* destinationRow = scaleProxyIterator.Next();
            if (destinationRow == nullptr) return false;
            averager->WriteRow(destinationRow);
            ++rowsWritten;
        }
        if (progress != nullptr) progress->done.fetch_add(1, std::memory_order_relaxed);
    }
    // The last view of the level must reach the file intact.
    const bool flushed = scaleProxyIterator.view.Unmap();
    return flushed && rowsWritten == height;
}
}  // namespace

bool DownsampleRGB24(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                     uint32_t height, BuildProgress* progress, uint32_t threads) {
    return DownsampleLevel(PixelFormat24bppRGB, level, parent, width, height, progress, threads);
}

bool DownsampleARGB32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress, uint32_t threads) {
    return DownsampleLevel(PixelFormat32bppARGB, level, parent, width, height, progress, threads);
}

bool DownsampleCMYK32(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress, uint32_t threads) {
    return DownsampleLevel(PixelFormat32bppCMYK, level, parent, width, height, progress, threads);
}

bool DownsampleGray16(MapFileProxyBitmap* level, MapFileProxyBitmap* parent, uint32_t width,
                      uint32_t height, BuildProgress* progress, uint32_t threads) {
    return DownsampleLevel(PixelFormat16bppGrayScale, level, parent, width, height, progress,
                           threads);
}

}  // namespace vlm
