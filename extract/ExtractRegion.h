// Bitmaps of a whole image or a clipped region at the host's display scale,
// served from the entry's five cached slots within the "ecwregencoef"
// tolerance, else read from the pyramid or directly from the dataset.
//
// The returned bitmap and PixelBufferInfo stay owned by their slot; they are
// valid until that slot is next cleared (a later miss for the same image,
// ReleaseResources, or the entry's destruction).
#pragma once

#include <cstdint>
#include <vector>

#include "VlmGDAL.h"
#include "extract/ReadRegionDirect.h"
#include "platform/Lock.h"

class GDALDataset;
namespace Gdiplus { class Bitmap; }

namespace vlm {

class BitmapSlot;
class ImageCache;
class MapFileProxyBitmap;

Gdiplus::Bitmap* GetFullBitmap(const wchar_t* fileName, const float seenFullSize[2],
                               float bitmapSize[2], bool* isTwoColour,
                               PixelBufferInfo** bitmapInfo, bool* trailingFlag);
Gdiplus::Bitmap* ExtractImageRect(const wchar_t* fileName, const float seenFullSize[2],
                                  const float clipArea[4], float fullSize[2], float placement[4],
                                  bool* isTwoColour, PixelBufferInfo** bitmapInfo,
                                  bool* trailingFlag);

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
// direct read decodes bands of its rows on `helpers` too, when given.
// False when the direct read refuses or runs out of memory.
bool ReadRegion(BitmapSlot& slot, GDALDataset* dataset, RecursiveLock& datasetLock,
                const MapFileProxyBitmap* readyProxy, uint32_t x, uint32_t y, uint32_t w,
                uint32_t h, uint32_t bw, uint32_t bh, double& kx, double& ky,
                uint32_t pixelFormat, const MapFileProxyBitmap** servedBy = nullptr,
                const std::vector<HelperHandle>* helpers = nullptr,
                const ImageRendering* rendering = nullptr);
}  // namespace detail

}  // namespace vlm
