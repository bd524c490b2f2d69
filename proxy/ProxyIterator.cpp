// Row cursor over a pyramid level through bounded views.
#include "proxy/ProxyIterator.h"

#include <algorithm>

#include "platform/HostSettings.h"
#include "proxy/MapFileProxyBitmap.h"

namespace vlm {

namespace {
// Walks a pyramid level row by row through one mapped view at a time. Init works out how many
// whole rows fit in a view, and Next steps a pointer inside that view or swaps it for the next
// block. Init must come before Next, and the level must outlive the walk because only its pointer
// is kept.
constexpr uint32_t kDefaultIteratorViewSize = 134217728;  // 128 MiB
}  // namespace

ProxyIterator& ProxyIterator::Init(const MapFileProxyBitmap* levelToWalk, uint32_t viewAccess) {
    Release();
    access = viewAccess;
    level = levelToWalk;
    stride = level != nullptr ? level->Stride() : 0;
    height = level != nullptr ? level->Height() : 0;
    nextRow = 0;
    rowsPerView = 0;
    bytesPerView = 0;
    granularity = 65536;
    ready = false;
    rowPointer = nullptr;
    viewFirstRow = 0;
    viewEndRow = 0;
    maxViewSize = detail::ReadViewSizeSetting(kViewMaxSizeForIterator, kDefaultIteratorViewSize);
    if (level == nullptr || stride > maxViewSize) return *this;
    // A zero stride or height stops here, before the division by stride. Otherwise at least one
    // row fits: with stride 3000, height 100000 and a 134217728-byte limit, rowsPerView is 44739.
    const uint64_t n = std::min<uint64_t>(uint64_t{stride} * height, maxViewSize);
    if (n == 0) return *this;
    granularity = AllocationGranularity();
    rowsPerView = static_cast<uint32_t>(n / stride);
    bytesPerView = rowsPerView * stride;
    viewEndRow = 0;
    ready = true;
    return *this;
}

uint8_t* ProxyIterator::Next() {
    if (!ready || level->IsClosed()) return nullptr;
    const uint32_t r = nextRow;
    // Advanced before any mapping, so a failed row is not retried.
    nextRow = r + 1;
    if (r >= height) {
        view.Unmap();
        return nullptr;
    }
    if (r < viewEndRow) {
        rowPointer += stride;
        return rowPointer;
    }
    view.Unmap();
    const uint32_t count = std::min(height - r, rowsPerView);
    viewFirstRow = r;
    viewEndRow = r + count;
    uint8_t* wanted = nullptr;
    view = level->MapRange(uint64_t{stride} * r, uint64_t{stride} * count,
                           access == kFileMapWrite ? ViewAccess::Write : ViewAccess::Read,
                           granularity, &wanted);
    if (!view.IsMapped()) {
        // An empty range makes the following call map afresh instead of stepping a stale pointer.
        viewEndRow = 0;
        return nullptr;
    }
    rowPointer = wanted;
    return rowPointer;
}

void ProxyIterator::Release() {
    ready = false;
    view.Unmap();
}

}  // namespace vlm
