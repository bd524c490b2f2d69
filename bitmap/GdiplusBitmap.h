// Bitmap objects handed to the host: Gdiplus::Image and Gdiplus::Bitmap over a
// pixel buffer that somebody else owns. The objects record the buffer's size,
// stride, pixel format and address; they never copy, free or touch the pixels.
//
// Object memory comes from GdipAlloc and goes back through the virtual
// destructor (GdipFree). When GdipAlloc yields null, `new Gdiplus::Bitmap(...)`
// yields null without running the constructor. Objects carry no lock: each is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Gdiplus {

enum Status : int32_t {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
};

using PixelFormat = int32_t;

// The native image: what the bitmap object stands over. The pixels at
// `scan0` are external to it.
struct GpImage {
    uint32_t width;
    uint32_t height;
    int32_t stride;
    uint32_t pixelFormat;
    uint8_t* scan0;
};

void* GdipAlloc(size_t size) noexcept;
void GdipFree(void* memory) noexcept;
// Makes a native image over the caller's pixels (no copy). InvalidParameter
// for a width or height of zero or less or a null pixel address.
Status GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride,
                                 PixelFormat format, uint8_t* scan0, GpImage** bitmap) noexcept;
Status GdipDisposeImage(GpImage* image) noexcept;
// A second native image over the same external pixels.
Status GdipCloneImage(GpImage* image, GpImage** cloneImage) noexcept;

class GdiplusBase {
public:
    static void* operator new(size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete(void* memory) noexcept { GdipFree(memory); }
    static void* operator new[](size_t size) noexcept { return GdipAlloc(size); }
    static void operator delete[](void* memory) noexcept { GdipFree(memory); }
};

class Image : public GdiplusBase {
public:
    virtual ~Image();
    // A new Image over a copy of the native image, owned by the caller; null
    // when its memory cannot be had. A failed copy is recorded in this
    // object's last status and carried by the copy.
    virtual Image* Clone();

    Status GetLastStatus() const { return lastResult; }
    const GpImage* GetNativeImage() const { return nativeImage; }

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

protected:
    Image() = default;
    Image(GpImage* native, Status status) : nativeImage(native), lastResult(status) {}

    GpImage* nativeImage = nullptr;
    Status lastResult = Ok;
    Status loadStatus = Ok;
};

class Bitmap : public Image {
public:
    // Stands over `scan0` (stride bytes per row, height rows). A failed
    // creation leaves a null native image and the failure status.
    Bitmap(int32_t width, int32_t height, int32_t stride, PixelFormat format, uint8_t* scan0);
};

}  // namespace Gdiplus

namespace vlm::detail {
// Fault injection for tests: the next `successes` GdipAlloc calls succeed, the
// following ones fail; a negative value (the default) never fails.
void SetGdipAllocFailAfter(int64_t successes);
}  // namespace vlm::detail
