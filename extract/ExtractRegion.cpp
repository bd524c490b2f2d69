// Placeholder until region extraction lands.
#include "extract/ExtractRegion.h"

namespace vlm {
// Returns null for every request and writes no output, so callers must test the result before
// reading any.
Gdiplus::Bitmap* GetFullBitmap(const wchar_t*, const float*, float*, bool*, PixelBufferInfo**,
                               bool*) { return nullptr; }
// Null whatever the clip; the size, placement and flag outputs keep the caller's values.
Gdiplus::Bitmap* ExtractImageRect(const wchar_t*, const float*, const float*, float*, float*,
                                  bool*, PixelBufferInfo**, bool*) { return nullptr; }
}  // namespace vlm
