// Bitmaps of a whole image or a clipped region at the host's display scale.
#pragma once

#include "VlmGDAL.h"

namespace Gdiplus { class Bitmap; }

namespace vlm {

Gdiplus::Bitmap* GetFullBitmap(const wchar_t* fileName, const float seenFullSize[2],
                               float bitmapSize[2], bool* isTwoColour,
                               PixelBufferInfo** bitmapInfo, bool* trailingFlag);
Gdiplus::Bitmap* ExtractImageRect(const wchar_t* fileName, const float seenFullSize[2],
                                  const float clipArea[4], float fullSize[2], float placement[4],
                                  bool* isTwoColour, PixelBufferInfo** bitmapInfo,
                                  bool* trailingFlag);

}  // namespace vlm
