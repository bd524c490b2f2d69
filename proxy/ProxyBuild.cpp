// Building a pyramid from its top: the size decision, the fill of the
// full-resolution level through the region reader, the start of the chain.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"

namespace vlm {

namespace {

constexpr uint32_t kMinProxySide = 128;
constexpr int32_t kDefaultMinImageSizeForUnpack = 78905344;
// 2,147,483,648 does not fit a signed 32-bit setting; its 32-bit pattern
// (0x80000000) does, and reads back as 2^31 once taken unsigned.
constexpr int32_t kDefaultMaxImageSizeForUnpack = std::numeric_limits<int32_t>::min();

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
                                    uint32_t levelHeight, BuildProgress* buildProgress) {
    LockGuard guard(lock);
    // The reader may hold the dataset: it is dropped when the build ends, and
    // the progress record reads as finished however the build ended.
    struct BuildScope {
        MapFileProxyBitmap& level;
        BuildProgress* record;
        ~BuildScope() {
            level.reader = nullptr;
            level.progress = nullptr;
            if (record != nullptr) {
                const uint64_t all = std::max<uint64_t>(record->total.load(), 1);
                record->total.store(all);
                record->done.store(all);
            }
        }
    } buildScope{*this, buildProgress};

    if (IsClosed()) return false;
    if (levelWidth < kMinProxySide && levelHeight < kMinProxySide) return false;
    const uint64_t size = detail::UnpackedSize(levelPixelFormat, levelWidth, levelHeight);
    if (!detail::UnpackedSizeInRange(size)) return false;

    reader = std::move(regionReader);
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
    scaleX = fullWidth != 0 ? static_cast<double>(levelWidth) / fullWidth : 0.0;
    scaleY = fullHeight != 0 ? static_cast<double>(levelHeight) / fullHeight : 0.0;

    if (FillFromDataset(fullWidth, fullHeight)) {
        if (levelWidth / 2 >= kMinProxySide && levelHeight / 2 >= kMinProxySide) {
            next = std::make_unique<MapFileProxyBitmap>();
            next->BuildLevel(this, levelPixelFormat, fullWidth, fullHeight, levelWidth / 2,
                             levelHeight / 2);
        }
        valid.store(true, std::memory_order_release);
    } else {
        next.reset();
        valid.store(false, std::memory_order_release);
    }
    return true;
}

bool MapFileProxyBitmap::FillFromDataset(uint32_t fullWidth, uint32_t fullHeight) {
    LockGuard guard(lock);
    if (stride > maxViewSize) return false;
    const uint64_t chunk = std::min<uint64_t>(uint64_t{stride} * height, maxViewSize);
    if (chunk == 0) return false;
    const uint32_t rowsPerChunk = static_cast<uint32_t>(chunk / stride);
    const uint32_t granularity = AllocationGranularity();

    const double ratio = static_cast<double>(height) / static_cast<double>(fullHeight);
    const double sourceRowsPerChunk = rowsPerChunk / ratio;
    double sourceY = 0.0;
    uint32_t row = 0;
    while (row < height) {
        const uint32_t rows = std::min(height - row, rowsPerChunk);
        const double sourceRows =
            std::min(static_cast<double>(fullHeight) - sourceY, sourceRowsPerChunk);
        uint8_t* firstRow = nullptr;
        MappedView view = MapRange(uint64_t{stride} * row, uint64_t{stride} * rows,
                                   ViewAccess::Write, granularity, &firstRow);
        if (!view.IsMapped()) return false;
        if (reader) {
            reader(0, TruncateCoordinate(sourceY), fullWidth, TruncateCoordinate(sourceRows), width,
                   rows, pixelFormat, firstRow);
        }
        if (!view.Unmap() || IsClosed()) return false;
        if (progress != nullptr) progress->done.fetch_add(rows, std::memory_order_relaxed);
        row += rowsPerChunk;
        sourceY += sourceRowsPerChunk;
    }
    return true;
}

namespace detail {

uint32_t ReadMinImageSizeForUnpack() {
    return static_cast<uint32_t>(ReadHostSetting(kMinImageSizeForUnpack, kDefaultMinImageSizeForUnpack));
}

uint32_t ReadMaxImageSizeForUnpack() {
    return static_cast<uint32_t>(ReadHostSetting(kMaxImageSizeForUnpack, kDefaultMaxImageSizeForUnpack));
}

bool UnpackedSizeInRange(uint64_t size) {
    const uint32_t minimum = ReadMinImageSizeForUnpack();
    const uint32_t maximum = ReadMaxImageSizeForUnpack();
    return size >= minimum && size <= maximum;
}

}  // namespace detail
}  // namespace vlm
