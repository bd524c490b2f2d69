// One cached bitmap of an image: pixel buffer, its description, the bitmap
// object over it, the full-resolution region it shows and its scale.
//
// Slots carry no lock: the slots of an entry are used by one host thread at a
// time. A slot is move-only; a move leaves the source empty, so no two slots
// ever own the same bitmap object or buffer.
#pragma once

#include <cstdint>

#include "VlmGDAL.h"

namespace Gdiplus { class Bitmap; }

namespace vlm {

class BitmapSlot {
public:
    BitmapSlot();
    ~BitmapSlot();
    BitmapSlot(BitmapSlot&& other) noexcept;
    BitmapSlot& operator=(BitmapSlot&& other) noexcept;
    BitmapSlot(const BitmapSlot&) = delete;
    BitmapSlot& operator=(const BitmapSlot&) = delete;

    // Frees the buffer when the slot owns it, destroys the bitmap object and
    // resets every field but `ownsBuffer`. Always succeeds.
    void Clear();
    // The slot's region covers x, y, w, h (unsigned 32-bit arithmetic).
    bool Contains(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const;
    void SetScale(double x, double y) {
        scaleX = x;
        scaleY = y;
    }

    // Owned; null when the slot is empty or the object could not be made.
    Gdiplus::Bitmap* bitmap = nullptr;
    PixelBufferInfo info{};
    // Nonzero: Clear releases info.scan0 (FreePixelBuffer).
    bool ownsBuffer = true;
    uint32_t regionX = 0;
    uint32_t regionY = 0;
    uint32_t regionWidth = 0;
    uint32_t regionHeight = 0;
    double scaleX = 0.0;
    double scaleY = 0.0;

private:
    void ResetFields();
};

}  // namespace vlm
