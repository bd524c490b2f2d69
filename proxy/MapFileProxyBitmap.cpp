// Proxy levels: construction, the level's file, the chain below, closing.
#include "proxy/MapFileProxyBitmap.h"

#include "bitmap/PixelFormat.h"
#include "platform/HostSettings.h"
#include "proxy/AreaAverage.h"
#include "proxy/Downsample.h"

namespace vlm {

namespace {
// Builds and tears down a chain of ever smaller rasters, each in its own temporary mapped file.
// BuildLevel averages a parent into a level, then FinishBuild either creates the next level and
// calls its BuildLevel or drops the file, so the chain grows by recursion within one call. Each
// level's lock stays held during that recursion, and ReleaseFile takes it again, which is why it
// must be recursive. The functions in detail do the size arithmetic and predict the chain without
// making files.
constexpr uint32_t kDefaultCreationViewSize = 8388608;  // 8 MiB
}  // namespace

MapFileProxyBitmap::MapFileProxyBitmap()
    : maxViewSize(
          detail::ReadViewSizeSetting(kViewMaxSizeForProxyCreation, kDefaultCreationViewSize)) {}

MapFileProxyBitmap::~MapFileProxyBitmap() { Close(); }

MapFileProxyBitmap::BelowParent::BelowParent(MapFileProxyBitmap& level, MapFileProxyBitmap* parent)
    : level_(level) {
    level.buildParent = parent;
    level.progress = parent != nullptr ? parent->progress : nullptr;
    level.buildThreads = parent != nullptr ? parent->buildThreads : 1;
    level.alphaWeighted = parent != nullptr && parent->alphaWeighted;
}

// Clears only the two pointers, which must not outlive the build; the thread count and alpha flag
// are plain values and stay.
MapFileProxyBitmap::BelowParent::~BelowParent() {
    level_.buildParent = nullptr;
    level_.progress = nullptr;
}

bool MapFileProxyBitmap::IsClosed() const {
    // Climbs towards the top, so closing the top stops a build several levels down. Outside a
    // build buildParent is null and only this level's own flag counts.
    for (const MapFileProxyBitmap* level = this; level != nullptr; level = level->buildParent) {
        if (level->closed.load(std::memory_order_acquire)) return true;
    }
    return false;
}

bool MapFileProxyBitmap::LackedSpace() const {
    // A level that failed stays linked as its parent's `next`, so its flag is still found here.
    for (const MapFileProxyBitmap* level = this; level != nullptr; level = level->next.get())
        if (level->lackedSpace.load()) return true;
    return false;
}

bool MapFileProxyBitmap::HoldsFiles() const {
    for (const MapFileProxyBitmap* level = this; level != nullptr; level = level->next.get())
        if (level->file.IsOpen() || level->mapping.IsValid()) return true;
    return false;
}

bool MapFileProxyBitmap::CreateProxyFile(uint32_t levelPixelFormat, uint32_t /*sourceWidth*/,
                                         uint32_t /*sourceHeight*/, uint32_t levelWidth,
                                         uint32_t levelHeight) {
    // Both sides must be short to be refused: 127 x 127 fails, 1000 x 100 passes.
    if (levelWidth < detail::kMinProxySide && levelHeight < detail::kMinProxySide) return false;
    const uint64_t levelStride = RowStride(levelPixelFormat, levelWidth);
    const uint64_t size = levelStride * levelHeight;
    // The 64-bit product could wrap only with a stride above 32 bits, which the first test already
    // refuses.
    if (levelStride > UINT32_MAX || size > UINT32_MAX) return false;
    LockGuard guard(lock);
    mapping.Close();
    // Our files never take the temporary disk below its reserve.
    if (!detail::LeavesTempDiskReserve(size)) {
        lackedSpace.store(true);
        return false;
    }
    file = TempFile::Create();
    if (!file.IsOpen()) return false;
    // A level of zero pixels keeps its file but gets no mapping.
    mapping = FileMapping::Create(file, size);
    if (!mapping.IsValid()) return false;
    // The sizes are set only once the mapping exists, so a failed attempt leaves the previous ones
    // in place.
    width = levelWidth;
    height = levelHeight;
    stride = static_cast<uint32_t>(levelStride);
    pixelFormat = levelPixelFormat;
    return true;
}

MappedView MapFileProxyBitmap::MapRange(uint64_t offset, uint64_t length, ViewAccess access,
                                        uint32_t granularity, uint8_t** wanted) const {
    *wanted = nullptr;
    // With offset 100000 and granularity 65536 the view starts at 65536 and delta is 34464; the
    // length grows by delta so that the wanted range still fits.
    const detail::AlignedOffset at = detail::AlignViewOffset(offset, granularity);
    MappedView view = mapping.MapView(at.aligned, length + at.delta, access);
    if (view.IsMapped()) *wanted = view.Data() + at.delta;
    return view;
}

bool MapFileProxyBitmap::BuildLevel(MapFileProxyBitmap* parent, uint32_t levelPixelFormat,
                                    uint32_t fullWidth, uint32_t fullHeight, uint32_t levelWidth,
                                    uint32_t levelHeight) {
    LockGuard guard(lock);
    // Must come before IsClosed, which climbs through the parent set here. Declared after the
    // guard, so the pointers are cleared while the lock is still held, also when a downsampler
    // throws.
    const BelowParent below(*this, parent);
    if (IsClosed()) return false;

    bool made = false;
    switch (levelPixelFormat) {
        case PixelFormat32bppCMYK:
            made = DownsampleCMYK32(this, parent, levelWidth, levelHeight, progress, buildThreads);
            break;
        case PixelFormat24bppRGB:
            made = DownsampleRGB24(this, parent, levelWidth, levelHeight, progress, buildThreads);
            break;
        case PixelFormat16bppGrayScale:
            made = DownsampleGray16(this, parent, levelWidth, levelHeight, progress, buildThreads);
            break;
        case PixelFormat32bppARGB:
            made = DownsampleARGB32(this, parent, levelWidth, levelHeight, progress, buildThreads);
            break;
        default: break;
    }
    // Below the top a level always tries the next one; the first that cannot
    // be made ends the chain.
    FinishBuild(made, /*wantNext=*/true, levelPixelFormat, fullWidth, fullHeight, levelWidth,
                levelHeight);
    return true;
}

void MapFileProxyBitmap::FinishBuild(bool complete, bool wantNext, uint32_t levelPixelFormat,
                                     uint32_t fullWidth, uint32_t fullHeight, uint32_t levelWidth,
                                     uint32_t levelHeight) {
    // Measured against the full image, not the parent, so the rounding of the integer halves is
    // included: 500 of 1001 columns gives about 0.4995.
    scaleX = fullWidth != 0 ? static_cast<double>(levelWidth) / fullWidth : 0.0;
    scaleY = fullHeight != 0 ? static_cast<double>(levelHeight) / fullHeight : 0.0;
    if (!complete) {
        next.reset();
        valid.store(false, std::memory_order_release);
        ReleaseFile();
        return;
    }
    if (wantNext) {
        next = std::make_unique<MapFileProxyBitmap>();
        // The result is ignored: a smaller level that fails ends the chain but does not make this
        // one invalid.
        next->BuildLevel(this, levelPixelFormat, fullWidth, fullHeight, levelWidth / 2,
                         levelHeight / 2);
    }
    // Set last, after the chain below is finished. The release pairs with the acquire in IsValid,
    // so a thread that sees true also sees the sizes and `next` written before it.
    valid.store(true, std::memory_order_release);
}

void MapFileProxyBitmap::ReleaseFile() {
    LockGuard guard(lock);
    mapping.Close();
    file.Close();
}

void MapFileProxyBitmap::Close() {
    // Comes before the lock because a running BuildLevel holds it; the flag makes that build stop
    // early instead of keeping this call waiting to its end.
    MarkClosed();
    LockGuard guard(lock);
    valid.store(false, std::memory_order_release);
    ReleaseFile();
    if (next) {
        next->Close();
        next.reset();
    }
}

namespace detail {

// Rounds up: 8388609 becomes 8388612, and the top three 32-bit values wrap to 0.
uint32_t RoundViewSize(uint32_t value) { return (value + 3u) / 4u * 4u; }

uint32_t ReadViewSizeSetting(const wchar_t* key, uint32_t defaultValue) {
    return RoundViewSize(
        static_cast<uint32_t>(ReadHostSetting(key, static_cast<int32_t>(defaultValue))));
}

uint64_t UnpackedSize(uint32_t levelPixelFormat, uint32_t levelWidth, uint32_t levelHeight) {
    return RowStride(levelPixelFormat, levelWidth) * levelHeight;
}

bool ProxyFileAdmitted(uint32_t levelPixelFormat, uint32_t levelWidth, uint32_t levelHeight) {
    if (levelWidth < kMinProxySide && levelHeight < kMinProxySide) return false;
    const uint64_t size = UnpackedSize(levelPixelFormat, levelWidth, levelHeight);
    // Zero is refused because CreateProxyFile would get no mapping for it and fail.
    return size != 0 && size <= UINT32_MAX;
}

AlignedOffset AlignViewOffset(uint64_t offset, uint32_t granularity) {
    // Granularity 0 means no alignment: the offset is kept, delta is 0 and the division is
    // avoided.
    const uint64_t aligned = granularity != 0 ? offset / granularity * granularity : offset;
    return {aligned, static_cast<uint32_t>(offset - aligned)};
}

bool HalfLevelAdmitted(uint32_t levelPixelFormat, uint32_t w, uint32_t h, bool withFile) {
    const bool known =
        levelPixelFormat == PixelFormat24bppRGB || levelPixelFormat == PixelFormat32bppARGB ||
        levelPixelFormat == PixelFormat32bppCMYK || levelPixelFormat == PixelFormat16bppGrayScale;
    if (!known || !DownsampleSizesAdmitted(w, h, w / 2, h / 2)) return false;
    if (withFile) return ProxyFileAdmitted(levelPixelFormat, w / 2, h / 2);
    // One long side is enough: 256 x 10 halves to 128 x 5 and passes.
    return w / 2 >= kMinProxySide || h / 2 >= kMinProxySide;
}

std::vector<PlannedLevel> PlanChainBelow(uint32_t levelPixelFormat, uint32_t levelWidth,
                                         uint32_t levelHeight) {
    // For an admitted format, 1000 x 600 gives 500 x 300 and 250 x 150 as made, then 125 x 75 as
    // not made, which ends the list.
    std::vector<PlannedLevel> levels{{levelWidth, levelHeight, true}};
    uint32_t w = levelWidth;
    uint32_t h = levelHeight;
    for (;;) {
        const bool made = HalfLevelAdmitted(levelPixelFormat, w, h, /*withFile=*/true);
        levels.push_back({w / 2, h / 2, made});
        if (!made) return levels;
        w /= 2;
        h /= 2;
    }
}

uint64_t PyramidBytes(uint32_t levelPixelFormat, uint32_t width, uint32_t height) {
    uint64_t bytes = 0;
    for (const PlannedLevel& level : PlanPyramid(levelPixelFormat, width, height))
        if (level.made) bytes += RowStride(levelPixelFormat, level.width) * level.height;
    return bytes;
}

bool LeavesTempDiskReserve(uint64_t bytes) {
    uint64_t free = 0, total = 0;
    if (!TempVolumeSpace(free, total)) return true;
    const uint64_t reserve = ReadTempDiskReserve(total);
    // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
    // free. Using up exactly what lies above the reserve is allowed.
    return free >= reserve && free - reserve >= bytes;
}

std::vector<PlannedLevel> PlanPyramid(uint32_t levelPixelFormat, uint32_t levelWidth,
                                      uint32_t levelHeight) {
    // Stricter than the levels below: here both halves must reach 128. A 2000 x 200 top stays
    // alone because 100 is too short, while PlanChainBelow would go on from the same size.
    if (levelWidth / 2 < kMinProxySide || levelHeight / 2 < kMinProxySide)
        return {{levelWidth, levelHeight, true}};
    return PlanChainBelow(levelPixelFormat, levelWidth, levelHeight);
}

}  // namespace detail
}  // namespace vlm
