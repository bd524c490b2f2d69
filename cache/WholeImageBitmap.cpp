// Placeholder until GetBmp lands.
#include "cache/WholeImageBitmap.h"

namespace vlm {
Gdiplus::Bitmap* GetBmp(const wchar_t*, bool* flag) { *flag = false; return nullptr; }
}  // namespace vlm
