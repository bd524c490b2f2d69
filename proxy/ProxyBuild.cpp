// Building a pyramid from its top: the size decision, the fill of the
// full-resolution level through the region reader, the start of the chain.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"
#include "proxy/WorkQueue.h"

namespace vlm {

namespace {

constexpr int32_t kDefaultMinImageSizeForUnpack = 78905344;
// 2,147,483,648 does not fit a signed 32-bit setting; its 32-bit pattern
// (0x80000000) does, and reads back as 2^31 once taken unsigned.
constexpr int32_t kDefaultMaxImageSizeForUnpack = std::numeric_limits<int32_t>::min();
// Bands of rows are aligned to the source's blocks only while one block row
// stays this small; a file of a few huge strips is read in chunks instead.
constexpr uint64_t kMaxAlignedBandBytes = 32u << 20;

// Truncates a source coordinate towards zero into the 32-bit range; rounding
// drift of the chunk arithmetic must not turn into an out-of-range conversion.
uint32_t TruncateCoordinate(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

}  // namespace

float BuildProgress::Fraction() const {
    const uint64_t all = total.load(std::memory_order_relaxed);
    if (all == 0) return 0.0f;
    const uint64_t finished = std::min(done.load(std::memory_order_relaxed), all);
    return static_cast<float>(static_cast<double>(finished) / static_cast<double>(all));
}

bool MapFileProxyBitmap::BuildProxy(RegionReader regionReader, uint32_t levelPixelFormat,
                                    uint32_t fullWidth, uint32_t fullHeight, uint32_t levelWidth,
                                    uint32_t levelHeight, BuildProgress* buildProgress,
                                    FillReaders parallel, bool weightByAlpha) {
    LockGuard guard(lock);
    // The reader may hold the dataset: it is dropped when the build ends, and
    // the progress record reads as finished however the build ended.
    struct BuildScope {
        MapFileProxyBitmap& level;
        BuildProgress* record;
        ~BuildScope() {
            level.reader = nullptr;
            level.parallelReaders = FillReaders{};
            level.buildThreads = 1;
            level.progress = nullptr;
            if (record != nullptr) {
                const uint64_t all = std::max<uint64_t>(record->total.load(), 1);
                record->total.store(all);
                record->done.store(all);
            }
        }
    } buildScope{*this, buildProgress};

    if (IsClosed()) return false;
    if (levelWidth < detail::kMinProxySide && levelHeight < detail::kMinProxySide) return false;
    const uint64_t size = detail::UnpackedSize(levelPixelFormat, levelWidth, levelHeight);
    if (!detail::UnpackedSizeInRange(size)) return false;

    reader = std::move(regionReader);
    alphaWeighted = weightByAlpha;
    parallelReaders = std::move(parallel);
    buildThreads = static_cast<uint32_t>(std::max<size_t>(parallelReaders.readers.size(), 1));
    progress = buildProgress;
    if (progress != nullptr) {
        const std::vector<detail::PlannedLevel> plan =
            detail::PlanPyramid(levelPixelFormat, levelWidth, levelHeight);
        uint64_t expected = levelHeight;
        for (size_t i = 1; i < plan.size(); ++i) {
            if (plan[i].made) expected += plan[i - 1].height;
        }
        progress->done.store(0);
        progress->total.store(expected);
    }

    if (!CreateProxyFile(levelPixelFormat, fullWidth, fullHeight, levelWidth, levelHeight)) {
        return false;
    }
    // The top starts the chain only when both halves are large enough.
    const bool filled = FillFromDataset(fullWidth, fullHeight);
    const bool wantNext =
        levelWidth / 2 >= detail::kMinProxySide && levelHeight / 2 >= detail::kMinProxySide;
    FinishBuild(filled, wantNext, levelPixelFormat, fullWidth, fullHeight, levelWidth, levelHeight);
    return true;
}

bool MapFileProxyBitmap::FillFromDataset(uint32_t fullWidth, uint32_t fullHeight) {
    LockGuard guard(lock);
    if (stride > maxViewSize) return false;
    const uint64_t chunk = std::min<uint64_t>(uint64_t{stride} * height, maxViewSize);
    if (chunk == 0) return false;
    const uint32_t rowsPerChunk = static_cast<uint32_t>(chunk / stride);

    if (parallelReaders.readers.size() >= 2 && fullWidth == width && fullHeight == height)
        return FillInBands(rowsPerChunk);

    const double ratio = static_cast<double>(height) / static_cast<double>(fullHeight);
    const double sourceRowsPerChunk = rowsPerChunk / ratio;
    // Each chunk is read into one buffer reused for the whole fill and then
    // written through the file: filling fresh pages of a reserved file through
    // a view costs a zeroing fault per page, several times the cost of the write.
    std::vector<uint8_t> chunkBuffer(chunk);
    double sourceY = 0.0;
    uint32_t row = 0;
    while (row < height) {
        const uint32_t rows = std::min(height - row, rowsPerChunk);
        const double sourceRows =
            std::min(static_cast<double>(fullHeight) - sourceY, sourceRowsPerChunk);
        const uint64_t bytes = uint64_t{stride} * rows;
        if (reader) {
            reader(0, TruncateCoordinate(sourceY), fullWidth, TruncateCoordinate(sourceRows), width,
                   rows, pixelFormat, chunkBuffer.data());
        } else {
            std::fill_n(chunkBuffer.begin(), bytes, uint8_t{0});
        }
        if (!mapping.Write(uint64_t{stride} * row, chunkBuffer.data(), bytes) || IsClosed())
            return false;
        if (progress != nullptr) progress->done.fetch_add(rows, std::memory_order_relaxed);
        row += rowsPerChunk;
        sourceY += sourceRowsPerChunk;
    }
    return true;
}

bool MapFileProxyBitmap::FillInBands(uint32_t rowsPerChunk) {
    // At scale 1 every reader call is a plain copy of its rows, so the split
    // into bands does not change a byte.
    const uint32_t alignment = parallelReaders.blockRows;
    uint32_t bandRows = rowsPerChunk;
    if (alignment >= 2 && uint64_t{alignment} * stride <= kMaxAlignedBandBytes)
        bandRows = std::max(alignment, rowsPerChunk / alignment * alignment);
    bandRows = std::min(bandRows, height);
    const uint32_t bands = (height + bandRows - 1) / bandRows;
    const size_t threads = std::min<size_t>(parallelReaders.readers.size(), bands);

    // One buffer per worker, allocated by the worker that uses it.
    std::vector<std::vector<uint8_t>> buffers(threads);
    // The helpers inherit the building thread's lowered priority.
    WorkQueueOptions options;
    options.pauseForHostReads = true;
    options.cancelled = [this] { return IsClosed(); };
    options.threadName = "vlm-fill";
    return RunWorkQueue(
        threads, bands,
        [&](size_t worker, size_t band) {
            std::vector<uint8_t>& buffer = buffers[worker];
            if (buffer.empty()) buffer.resize(uint64_t{stride} * bandRows);
            const uint32_t row = static_cast<uint32_t>(band) * bandRows;
            const uint32_t rows = std::min(height - row, bandRows);
            const uint64_t bytes = uint64_t{stride} * rows;
            parallelReaders.readers[worker](0, row, width, rows, width, rows, pixelFormat,
                                            buffer.data());
            if (!mapping.Write(uint64_t{stride} * row, buffer.data(), bytes) || IsClosed())
                return false;
            if (progress != nullptr) progress->done.fetch_add(rows, std::memory_order_relaxed);
            return true;
        },
        options);
}

namespace detail {

uint32_t ReadMinImageSizeForUnpack() {
    return static_cast<uint32_t>(
        ReadHostSetting(kMinImageSizeForUnpack, kDefaultMinImageSizeForUnpack));
}

uint32_t ReadMaxImageSizeForUnpack() {
    return static_cast<uint32_t>(
        ReadHostSetting(kMaxImageSizeForUnpack, kDefaultMaxImageSizeForUnpack));
}

bool UnpackedSizeInRange(uint64_t size) {
    const uint32_t minimum = ReadMinImageSizeForUnpack();
    const uint32_t maximum = ReadMaxImageSizeForUnpack();
    return size >= minimum && size <= maximum;
}

}  // namespace detail
}  // namespace vlm
