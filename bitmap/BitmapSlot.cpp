// Bitmap slots: clearing, containment and moves that leave the source empty.
#include "bitmap/BitmapSlot.h"

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelBuffer.h"
#include "bitmap/PixelFormat.h"

namespace vlm {

// Each slot ties a pixel buffer to the bitmap object over it, and Clear releases both. The
// destructor and move assignment go through Clear; both moves copy the fields, then empty the
// source. Clearing leaves ownsBuffer as it was, since ResetFields does not touch it.
BitmapSlot::BitmapSlot() { ResetFields(); }

BitmapSlot::~BitmapSlot() { Clear(); }

BitmapSlot::BitmapSlot(BitmapSlot&& other) noexcept
    : bitmap(other.bitmap),
      info(other.info),
      ownsBuffer(other.ownsBuffer),
      regionX(other.regionX),
      regionY(other.regionY),
      regionWidth(other.regionWidth),
      regionHeight(other.regionHeight),
      scaleX(other.scaleX),
      scaleY(other.scaleY) {
    other.bitmap = nullptr;
    other.ResetFields();
    other.ownsBuffer = true;
}

BitmapSlot& BitmapSlot::operator=(BitmapSlot&& other) noexcept {
    // Without this check Clear would release the slot's own buffer and bitmap before they were
    // copied.
    if (this == &other) return *this;
    Clear();
    bitmap = other.bitmap;
    info = other.info;
    ownsBuffer = other.ownsBuffer;
    regionX = other.regionX;
    regionY = other.regionY;
    regionWidth = other.regionWidth;
    regionHeight = other.regionHeight;
    scaleX = other.scaleX;
    scaleY = other.scaleY;
    // ResetFields leaves bitmap alone, so it is nulled here; otherwise both slots would delete the
    // same object.
    other.bitmap = nullptr;
    other.ResetFields();
    other.ownsBuffer = true;
    return *this;
}

void BitmapSlot::ResetFields() {
    info.scan0 = nullptr;
    info.width = 0;
    info.height = 0;
    info.stride = 0;
    info.pixelFormat = PixelFormat32bppARGB;
    regionX = regionY = regionWidth = regionHeight = 0;
    scaleX = scaleY = 0.0;
}

void BitmapSlot::Clear() {
    // The buffer goes first; a bitmap object never touches its pixels when it
    // is destroyed, so the order is safe.
    if (ownsBuffer) FreePixelBuffer(info.scan0);
    info.scan0 = nullptr;
    delete bitmap;
    bitmap = nullptr;
    ResetFields();
}

bool BitmapSlot::Contains(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
    // Edges may touch: a region at x 100, 50 wide, covers x 120 with w 30 (150 >= 150) but not w
    // 31.
    return regionX <= x && regionY <= y && regionX + regionWidth >= x + w &&
           regionY + regionHeight >= y + h;
}

}  // namespace vlm
