// Serving a bitmap request: slot search, the slot queue, the read scale, the
// level walk, single or split direct reads, the clip arithmetic (with the
// floating-point rules the host's placement relies on) and the record of
// what served.
#include "cache/ServeBitmap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "bitmap/BitmapSlot.h"
#include "cache/CacheList.h"
#include "cache/ImageCache.h"
#include "extract/AveragedRead.h"
#include "extract/ReadRegionDirect.h"
#include "extract/SplitRead.h"
#include "platform/HostSettings.h"
#include "proxy/ForegroundReads.h"
#include "proxy/MapFileProxyBitmap.h"
#include "raster/OpenRasterDataset.h"
#include "raster/RasterDataset.h"

namespace vlm {
namespace {

// Rounds a clip coordinate to a signed 32-bit integer, refusing values that
// are not numbers and saturating the rest, so no conversion is undefined.
std::optional<int64_t> ClipInteger(double value) {
    if (std::isnan(value)) return std::nullopt;
    if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int64_t>(static_cast<int32_t>(value));
}

// The read scale of one axis: display size over image size, divided in single
// precision as the host's numbers are, then never above 1.
double ReadScale(float seen, int rasterSize) {
    const double scale = rasterSize == 0 ? static_cast<double>(seen)
                                         : static_cast<double>(seen / static_cast<float>(rasterSize));
    return scale > 1.0 ? 1.0 : scale;
}

uint32_t ScaledSize(uint32_t size, double scale) {
    return static_cast<uint32_t>(std::ceil(static_cast<double>(size) * scale));
}

// The entry's extra handles for a direct read of a w x h source window large
// enough to be split; opened the first time one is needed: as many as the
// host's bound, the machine's cores and the file's codec call for.
std::vector<HelperHandle> DirectReadHelpers(ImageCache& entry, uint32_t w, uint32_t h) {
    std::vector<HelperHandle> helpers;
    if (uint64_t{w} * h < MinSplitSourcePixels(entry.Dataset(), entry.datasetLock)) return helpers;
    if (!entry.readHandlesOpened) {
        entry.readHandlesOpened = true;
        const size_t threads =
            std::min<size_t>(static_cast<size_t>(ReadDirectReadThreads()),
                             DirectReadWorkers(entry.Dataset(), entry.datasetLock,
                                               entry.Rendering().averagedReductions));
        const size_t wanted = std::min(threads - 1, ImageCache::kMaxDirectReadHelpers);
        if (wanted == 0) return helpers;
        const std::wstring& name = entry.openedPath.empty() ? entry.fileName : entry.openedPath;
        entry.readHandles.Open(name.c_str(), static_cast<int>(wanted), entry.width, entry.height,
                               static_cast<int>(entry.bandCount));
        if (!entry.readHandles.ReadApart()) entry.readHandles.Close();
    }
    for (size_t k = 0; k < entry.readHandles.Count(); ++k)
        helpers.push_back({entry.readHandles.Handle(k), &entry.readLocks[k]});
    return helpers;
}

// During a build of the entry's pyramid: whether the request is better
// served by the build's end than by a direct read. It waits only when the
// build is expected to end before the direct read would, both estimated from
// the fill's measured rate, and never longer than that read would take; true
// when the build ended and published its pyramid meanwhile.
// `priced` is set to the split the direct read is priced by (no parts: one
// piece), for the read to use.
bool ServedByBuildsEnd(ImageCache& entry, GDALDataset* dataset, uint32_t x, uint32_t y,
                       uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                       const detail::HelperSource& helperSource,
                       std::optional<SplitPlan>& priced) {
    if (entry.proxyState.load() != static_cast<int32_t>(ProxyState::Building)) return false;
    const int64_t now = BuildClock();
    const double left = entry.progress.SecondsLeft(now);
    const double perRow = entry.progress.SecondsPerRow(now);
    if (left < 0.0 || perRow < 0.0 || entry.width == 0) return false;
    double rows = static_cast<double>(w) * h / entry.width;
    const std::vector<HelperHandle> helpers = helperSource();
    size_t workers = 1;
    SplitPlan& plan = priced.emplace();
    if (!helpers.empty() &&
        PlanDirectRead(dataset, entry.datasetLock, x, y, w, h, bw, bh, entry.pixelFormat,
                       &entry.Rendering(), helpers.size() + 1, plan)) {
        rows = plan.decodeRows;
        workers = std::min({helpers.size() + 1, plan.maxWorkers, plan.parts.size()});
    } else {
        plan = SplitPlan{};
    }
    const double direct = rows * perRow / static_cast<double>(workers);
    if (!(left < direct)) return false;
    entry.WaitWhileBuilding(now + static_cast<int64_t>(direct * 1e9));
    return entry.PublishedProxy() != nullptr;
}

}  // namespace

namespace detail {

bool EnsureDataset(ImageCache& entry) {
    if (entry.Dataset() != nullptr) return true;
    std::wstring fullPath;
    GDALDataset* dataset = OpenRasterDataset(entry.fileName.c_str(), &fullPath);
    if (dataset == nullptr) return false;
    StoreDataset(entry, dataset, std::move(fullPath));
    // Every registered entry has its information; one made otherwise loads it.
    if (!entry.infoLoaded && !entry.LoadInfo()) return false;
    // The statistics, then the pyramid: the build reads them.
    entry.StartStatistics();
    StartPyramid();
    return true;
}

bool ReadRegion(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                const MapFileProxyBitmap* readyProxy, uint32_t x, uint32_t y, uint32_t w,
                uint32_t h, uint32_t bw, uint32_t bh, double& kx, double& ky,
                uint32_t pixelFormat, const MapFileProxyBitmap** servedBy,
                const HelperSource* helpers, const ImageRendering* rendering,
                const SplitPlan* planned) {
    if (servedBy != nullptr) *servedBy = nullptr;
    slot.Clear();
    bool firstValid = true;
    for (const MapFileProxyBitmap* level = readyProxy; level != nullptr; level = level->Next()) {
        if (!level->IsValid()) continue;
        const double sx = level->ScaleX();
        const double sy = level->ScaleY();
        const double ratio = std::min(kx, ky) / std::min(sx, sy);
        // Finer than the finest level (one below the image's own size): the
        // small window is read directly rather than from a coarse level.
        if (firstValid && ratio > 1.00000001) break;
        firstValid = false;
        const bool suits = (ratio >= 0.5 && ratio <= 1.00000001) || level->Width() < 256 ||
                           level->Height() < 256;
        if (!suits) continue;
        Gdiplus::Bitmap* bitmap = const_cast<MapFileProxyBitmap*>(level)->CopyRegion(
            static_cast<uint32_t>(std::floor(x * sx)), static_cast<uint32_t>(std::floor(y * sy)),
            ScaledSize(w, sx), ScaledSize(h, sy), slot.info);
        slot.bitmap = bitmap;
        if (bitmap != nullptr) {
            slot.regionX = x;
            slot.regionY = y;
            slot.regionWidth = w;
            slot.regionHeight = h;
            slot.ownsBuffer = true;
            kx = sx;
            ky = sy;
            if (servedBy != nullptr) *servedBy = level;
            return true;
        }
    }
    slot.Clear();
    const std::vector<HelperHandle> handles =
        helpers != nullptr && *helpers ? (*helpers)() : std::vector<HelperHandle>{};
    SplitPlan own;
    const SplitPlan* plan = planned;
    if (plan == nullptr && !handles.empty() &&
        PlanDirectRead(dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, rendering,
                       handles.size() + 1, own))
        plan = &own;
    if (plan != nullptr && !plan->parts.empty() && !handles.empty() &&
        (plan->overview < 0 || rendering == nullptr || !rendering->ChangesPacking()))
        return ReadRegionDirectSplit(slot, dataset, datasetLock, handles, *plan, x, y, w, h, bw,
                                     bh, pixelFormat, rendering);
    return ReadRegionDirect(slot, dataset, datasetLock, x, y, w, h, bw, bh, pixelFormat, nullptr,
                            rendering);
}

BitmapSlot* ExtractRegion(ImageCache& entry, const float seenFullSize[2], uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h) {
    // Written so that a size that is not a number is refused too.
    if (!(static_cast<double>(seenFullSize[0]) >= 1e-10) ||
        !(static_cast<double>(seenFullSize[1]) >= 1e-10))
        return nullptr;
    const float seenFullSizeAdjusted[2] = {seenFullSize[0] < 64.0f ? 64.0f : seenFullSize[0],
                                           seenFullSize[1] < 64.0f ? 64.0f : seenFullSize[1]};
    // The image on screen is built before the others.
    NoteAskedForPicture(entry);
    const int32_t maxRatio = ReadRegenCoef();
    // Never entryLock: the worker holds it for a whole build, and a request
    // made meanwhile is served as if the image had no pyramid yet.
    const MapFileProxyBitmap* readyProxy = entry.PublishedProxy();

    const double minRatio = 0.999 / maxRatio;
    for (BitmapSlot& slot : entry.slots) {
        if (slot.bitmap == nullptr) continue;
        const double rx = entry.width * slot.scaleX / seenFullSizeAdjusted[0];
        const double ry = entry.height * slot.scaleY / seenFullSizeAdjusted[1];
        if (rx < 2.0 && ry < 2.0 && rx >= minRatio && ry >= minRatio && slot.Contains(x, y, w, h)) {
            entry.lastSource.Set(BitmapSource::CachedSlot);
            return &slot;
        }
    }

    // Make room: without a pyramid the slots are a queue (oldest out, the new
    // bitmap at the end); with one the entry keeps a single bitmap.
    entry.slots[0].Clear();
    const size_t n = readyProxy != nullptr ? 0 : 4;
    for (size_t j = 0; j < n; ++j) entry.slots[j] = std::move(entry.slots[j + 1]);
    for (size_t j = n + 1; j < entry.slots.size(); ++j) entry.slots[j].Clear();
    BitmapSlot& target = entry.slots[n];

    if (!EnsureDataset(entry) || w == 0 || h == 0) return nullptr;
    GDALDataset* dataset = entry.Dataset();

    double kx = ReadScale(seenFullSizeAdjusted[0], RasterWidth(dataset));
    double ky = ReadScale(seenFullSizeAdjusted[1], RasterHeight(dataset));
    const uint32_t bw = ScaledSize(w, kx);
    const uint32_t bh = ScaledSize(h, ky);
    const MapFileProxyBitmap* servedBy = nullptr;
    // Every bitmap of the image is drawn with the same stretch.
    const ImageRendering& rendering = entry.Rendering();
    const detail::HelperSource helpers = [&entry, w, h] { return DirectReadHelpers(entry, w, h); };
    // The split a request made during a build is priced by is the one it reads by.
    std::optional<SplitPlan> priced;
    if (readyProxy == nullptr &&
        ServedByBuildsEnd(entry, dataset, x, y, w, h, bw, bh, helpers, priced))
        readyProxy = entry.PublishedProxy();
    // A pyramid build waits until this read is done.
    const ForegroundRead foreground;
    if (!ReadRegion(target, dataset, entry.datasetLock, readyProxy, x, y, w, h, bw, bh, kx, ky,
                    entry.pixelFormat, &servedBy, &helpers, &rendering,
                    priced ? &*priced : nullptr))
        return nullptr;
    if (servedBy != nullptr)
        entry.lastSource.Set(BitmapSource::PyramidLevel, servedBy->Width(), servedBy->Height());
    else
        entry.lastSource.Set(BitmapSource::DirectRead);
    target.SetScale(static_cast<double>(ScaledSize(w, kx)) / w,
                    static_cast<double>(ScaledSize(h, ky)) / h);
    return &target;
}

}  // namespace detail

void BitmapSourceRecord::Set(BitmapSource served, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> guard(mutex);
    source = served;
    levelWidth = width;
    levelHeight = height;
}

BitmapSource BitmapSourceRecord::Get(uint32_t levelSize[2]) const {
    std::lock_guard<std::mutex> guard(mutex);
    levelSize[0] = levelWidth;
    levelSize[1] = levelHeight;
    return source;
}

int32_t GetLastBitmapSource(const wchar_t* fileName, uint32_t levelSize[2]) {
    levelSize[0] = levelSize[1] = 0;
    // Held across the read, so that the entry cannot be freed meanwhile.
    LockGuard guard(detail::RegistryLock());
    const ImageCache* entry = FindEntry(fileName);
    if (entry == nullptr) return static_cast<int32_t>(BitmapSource::None);
    return static_cast<int32_t>(entry->lastSource.Get(levelSize));
}

Gdiplus::Bitmap* GetFullBitmap(const wchar_t* fileName, const float seenFullSize[2],
                               float bitmapSize[2], bool* isTwoColour,
                               PixelBufferInfo** bitmapInfo, bool* trailingFlag) {
    ImageCache* entry = FindEntry(fileName);
    if (entry == nullptr) return nullptr;
    // The image's size is needed first; an entry whose load failed gets it here.
    if (!entry->infoLoaded && !detail::EnsureDataset(*entry)) return nullptr;
    BitmapSlot* slot =
        detail::ExtractRegion(*entry, seenFullSize, 0, 0, entry->width, entry->height);
    if (slot == nullptr) return nullptr;
    if (bitmapSize != nullptr) {
        bitmapSize[0] = static_cast<float>(slot->info.width);
        bitmapSize[1] = static_cast<float>(slot->info.height);
    }
    if (isTwoColour != nullptr) *isTwoColour = entry->isTwoColour;
    if (bitmapInfo != nullptr) *bitmapInfo = &slot->info;
    if (trailingFlag != nullptr) *trailingFlag = false;
    return slot->bitmap;
}

Gdiplus::Bitmap* ExtractImageRect(const wchar_t* fileName, const float seenFullSize[2],
                                  const float clipArea[4], float fullSize[2], float placement[4],
                                  bool* isTwoColour, PixelBufferInfo** bitmapInfo,
                                  bool* trailingFlag) {
    ImageCache* entry = FindEntry(fileName);
    if (entry == nullptr) return nullptr;
    if (trailingFlag != nullptr) *trailingFlag = false;
    if (!entry->infoLoaded && !detail::EnsureDataset(*entry)) return nullptr;

    const std::optional<int64_t> cx = ClipInteger(std::floor(double{clipArea[0]} + 0.5));
    const std::optional<int64_t> cy = ClipInteger(std::floor(double{clipArea[1]} + 0.5));
    const std::optional<int64_t> cw = ClipInteger(std::ceil(double{clipArea[2]}) + 1.0);
    const std::optional<int64_t> ch = ClipInteger(std::ceil(double{clipArea[3]}) + 1.0);
    if (!cx || !cy || !cw || !ch) return nullptr;
    int64_t x = *cx, y = *cy, width = *cw, height = *ch;
    const int64_t imageWidth = entry->width;
    const int64_t imageHeight = entry->height;
    // Raising a negative origin to 0 keeps the width, as the host expects.
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x + width > imageWidth) width = imageWidth - x;
    if (y + height > imageHeight) height = imageHeight - y;
    // A clip wholly right of or below the image leaves nothing to draw.
    if (width <= 0 || height <= 0) return nullptr;

    BitmapSlot* slot = detail::ExtractRegion(
        *entry, seenFullSize, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
        static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (slot == nullptr) return nullptr;
    if (fullSize != nullptr) {
        fullSize[0] = static_cast<float>(entry->width * slot->scaleX);
        fullSize[1] = static_cast<float>(entry->height * slot->scaleY);
    }
    if (placement != nullptr) {
        placement[0] = static_cast<float>(slot->regionX * slot->scaleX - 0.5);
        placement[1] = static_cast<float>(slot->regionY * slot->scaleY - 0.5);
        placement[2] = static_cast<float>(slot->regionWidth * slot->scaleX);
        placement[3] = static_cast<float>(slot->regionHeight * slot->scaleY);
    }
    if (isTwoColour != nullptr) *isTwoColour = entry->isTwoColour;
    if (bitmapInfo != nullptr) *bitmapInfo = &slot->info;
    if (trailingFlag != nullptr) *trailingFlag = false;
    return slot->bitmap;
}

}  // namespace vlm
