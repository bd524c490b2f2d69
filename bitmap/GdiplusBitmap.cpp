// Bitmap objects over external pixel buffers, with an allocator that tests
// can make fail.
#include "bitmap/GdiplusBitmap.h"

#include <cstdlib>
#include <new>

#include "platform/FaultCountdown.h"

namespace {
// Replaces GDI+'s native images with small heap records that hold a buffer's description and its
// address, never its pixels. A Bitmap makes its record when constructed, Clone duplicates it, the
// destructor deletes it, and DescribeBitmapObject reads it back. The countdown here governs
// GdipAlloc alone, so it fails the C++ objects and not the records.
vlm::FaultCountdown allocationFaults;
}  // namespace

namespace vlm::detail {
void SetGdipAllocFailAfter(int64_t successes) { allocationFaults.Arm(successes); }
}  // namespace vlm::detail

namespace Gdiplus {

void* GdipAlloc(size_t size) noexcept {
    if (!allocationFaults.Allowed()) return nullptr;
    return std::malloc(size);
}

void GdipFree(void* memory) noexcept { std::free(memory); }

Status GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride,
                                 PixelFormat format, uint8_t* scan0, GpImage** bitmap) noexcept {
    if (bitmap == nullptr) return InvalidParameter;
    *bitmap = nullptr;
    if (width <= 0 || height <= 0 || scan0 == nullptr) return InvalidParameter;
    // Nothrow, so that a lack of memory comes back as a status from this noexcept function.
    auto* native = new (std::nothrow) GpImage{static_cast<uint32_t>(width),
                                              static_cast<uint32_t>(height), stride,
                                              static_cast<uint32_t>(format), scan0};
    if (native == nullptr) return OutOfMemory;
    *bitmap = native;
    return Ok;
}

Status GdipDisposeImage(GpImage* image) noexcept {
    delete image;
    return Ok;
}

Status GdipCloneImage(GpImage* image, GpImage** cloneImage) noexcept {
    if (cloneImage == nullptr) return InvalidParameter;
    *cloneImage = nullptr;
    if (image == nullptr) return InvalidParameter;
    // Copies the scan0 address too: both records then point at the same pixels, which must outlive
    // both.
    auto* copy = new (std::nothrow) GpImage(*image);
    if (copy == nullptr) return OutOfMemory;
    *cloneImage = copy;
    return Ok;
}

Image::~Image() {
    if (nativeImage != nullptr) GdipDisposeImage(nativeImage);
}

Image* Image::Clone() {
    GpImage* copy = nullptr;
    // With no native image this gives InvalidParameter and copy stays null; the clone is still
    // made and carries that status.
    lastResult = GdipCloneImage(nativeImage, &copy);
    // The class's operator new is noexcept, so a null from it skips the constructor. The copied
    // record then has no owner and must be disposed here.
    Image* result = new Image(copy, lastResult);
    if (result == nullptr && copy != nullptr) GdipDisposeImage(copy);
    return result;
}

Bitmap::Bitmap(int32_t width, int32_t height, int32_t stride, PixelFormat format,
               uint8_t* scan0) {
    GpImage* native = nullptr;
    lastResult = GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &native);
    nativeImage = native;
}

}  // namespace Gdiplus

namespace vlm {

bool DescribeBitmapObject(const Gdiplus::Image* image, PixelBufferInfo* out) {
    const Gdiplus::GpImage* native = image != nullptr ? image->GetNativeImage() : nullptr;
    // A false return leaves `out` untouched.
    if (native == nullptr) return false;
    *out = PixelBufferInfo{native->width, native->height, native->stride, native->pixelFormat,
                           native->scan0, 0};
    return true;
}

}  // namespace vlm
