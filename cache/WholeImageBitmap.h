// A bitmap object describing a whole image file, without its pixels.
#pragma once

namespace Gdiplus { class Bitmap; }

namespace vlm {

// A host-owned bitmap object with the image's size, stride and pixel format,
// or null (flag false) when the file cannot be probed or the object made.
Gdiplus::Bitmap* GetBmp(const wchar_t* fileName, bool* flag);

}  // namespace vlm
