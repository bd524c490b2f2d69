// What serves a host's bitmap request, decided in one place: one of the
// entry's five cached slots within the "ecwregencoef" tolerance, else the
// first pyramid level that suits the read scale, else a direct read of the
// dataset (in one piece, or split over the entry's extra handles), unless a
// build of the pyramid under way is expected to end sooner than that read,
// when the request waits for it (at most as long as the read would take);
// and the record of which of them served.
//
// The returned bitmap and PixelBufferInfo stay owned by their slot; they are
// valid until that slot is next cleared (a later miss for the same image,
// ReleaseResources, or the entry's destruction).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "VlmGDAL.h"
#include "platform/Lock.h"

class GDALDataset;
namespace Gdiplus { class Bitmap; }

namespace vlm {

class BitmapSlot;
class ImageCache;
class MapFileProxyBitmap;
struct HelperHandle;
struct ImageRendering;
struct SplitPlan;

// What served an entry's last bitmap request (see GetLastBitmapSource).
enum class BitmapSource : int32_t {
    None = 0,
    CachedSlot = 1,
    PyramidLevel = 2,
    DirectRead = 3,
};

// The record of what served an entry's last request, with the serving
// level's size (pyramid levels only). Thread-safe: written by the host's
// request, readable from any thread.
class BitmapSourceRecord {
public:
    void Set(BitmapSource source, uint32_t levelWidth = 0, uint32_t levelHeight = 0);
    BitmapSource Get(uint32_t levelSize[2]) const;

private:
    // A leaf: held only to read or write the three fields below together.
    mutable std::mutex mutex;
    BitmapSource source = BitmapSource::None;
    uint32_t levelWidth = 0;
    uint32_t levelHeight = 0;
};

Gdiplus::Bitmap* GetFullBitmap(const wchar_t* fileName, const float seenFullSize[2],
                               float bitmapSize[2], bool* isTwoColour,
                               PixelBufferInfo** bitmapInfo, bool* trailingFlag);
Gdiplus::Bitmap* ExtractImageRect(const wchar_t* fileName, const float seenFullSize[2],
                                  const float clipArea[4], float fullSize[2], float placement[4],
                                  bool* isTwoColour, PixelBufferInfo** bitmapInfo,
                                  bool* trailingFlag);
// What served the last bitmap request of a registered image (see
// GetLastBitmapSource in VlmGDAL.h); 0 and a zero size when not registered.
int32_t GetLastBitmapSource(const wchar_t* fileName, uint32_t levelSize[2]);

namespace detail {
// Opens the entry's dataset when it holds none (its registration could not
// open it), and loads the entry's information when that is missing too.
// False when the file cannot be opened or probed.
bool EnsureDataset(ImageCache& entry);
// The slot holding the region x, y, w, h (full-resolution pixels) at the
// scale the display needs; null when refused or unreadable.
BitmapSlot* ExtractRegion(ImageCache& entry, const float seenFullSize[2], uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h);
// Fills the slot from the first pyramid level that suits the read scale, or
// directly from the dataset; on the pyramid path kx, ky become the level's
// scales and *servedBy (when given) the level that served, else null. A
// direct read is split over the handles `helpers` gives too, when given and
// the read allows it; it is called only for a direct read, so that a
// request the pyramid serves opens no handle. `planned`, when given, is the
// split already planned for this read on those handles (no parts: one
// piece), which is then not planned again.
// False when the direct read refuses or runs out of memory.
using HelperSource = std::function<std::vector<HelperHandle>()>;
bool ReadRegion(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                const MapFileProxyBitmap* readyProxy, uint32_t x, uint32_t y, uint32_t w,
                uint32_t h, uint32_t bw, uint32_t bh, double& kx, double& ky,
                uint32_t pixelFormat, const MapFileProxyBitmap** servedBy = nullptr,
                const HelperSource* helpers = nullptr,
                const ImageRendering* rendering = nullptr, const SplitPlan* planned = nullptr);
}  // namespace detail

}  // namespace vlm
