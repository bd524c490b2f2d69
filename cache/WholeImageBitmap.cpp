// GetBmp: a bitmap object that describes a file without reading its pixels.
#include "cache/WholeImageBitmap.h"

#include <cstdint>
#include <limits>

#include "bitmap/GdiplusBitmap.h"
#include "bitmap/PixelFormat.h"
#include "platform/HostSettings.h"
#include "raster/ProbeImageFile.h"
#include "raster/Rendering.h"

namespace vlm {

Gdiplus::Bitmap* GetBmp(const wchar_t* fileName, bool* flag) {
    *flag = false;
    // What LoadInfo learns for an entry, probed here without one: no entry,
    // no lock, nothing registered.
    uint32_t width = 0, height = 0, bandCount = 0, pixelFormat = 0;
    const char* shortDescr = nullptr;
    const char* longDescr = nullptr;
    bool isTwoColour = false;
    // The description has the format the image's bitmaps would have.
    ImageRendering rendering;
    rendering.transparentNoData = ReadTransparentNoData();
    if (!ProbeImageFile(fileName, &width, &height, &bandCount, &shortDescr, &longDescr,
                        &isTwoColour, &pixelFormat, &rendering))
        return nullptr;
    // A stride that does not fit the object's signed 32-bit field is refused
    // rather than wrapped.
    const uint64_t stride = RowStride(pixelFormat, width);
    if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return nullptr;
    // Over the placeholder (dummyBuf) that outlives every object, since the
    // host may keep an object as long as it likes.
    auto* bitmap = new Gdiplus::Bitmap(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                       static_cast<int32_t>(stride),
                                       static_cast<Gdiplus::PixelFormat>(pixelFormat),
                                       DescriptionPlaceholder());
    if (bitmap != nullptr) *flag = true;
    return bitmap;
}

}  // namespace vlm
