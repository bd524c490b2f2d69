// GetBmp: a bitmap object that describes a file without reading its pixels.
#include "cache/WholeImageBitmap.h"

#include <limits>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "cache/ImageCache.h"

namespace vlm {

Gdiplus::Bitmap* GetBmp(const wchar_t* fileName, bool* flag) {
    *flag = false;
    ImageCache tmpCache;
    tmpCache.fileName = fileName;
    if (!tmpCache.LoadInfo()) return nullptr;
    // A stride that does not fit the object's signed 32-bit field is refused
    // rather than wrapped.
    const uint64_t stride = RowStride(tmpCache.pixelFormat, tmpCache.width);
    if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        tmpCache.width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        tmpCache.height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return nullptr;
    // Over the placeholder (dummyBuf) that outlives every object, since the
    // host may keep an object as long as it likes.
    auto* bitmap = new Gdiplus::Bitmap(static_cast<int32_t>(tmpCache.width),
                                       static_cast<int32_t>(tmpCache.height),
                                       static_cast<int32_t>(stride),
                                       static_cast<Gdiplus::PixelFormat>(tmpCache.pixelFormat),
                                       DescriptionPlaceholder());
    if (bitmap != nullptr) *flag = true;
    return bitmap;
}

}  // namespace vlm
